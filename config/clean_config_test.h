// A test fixture that starts and ends every test with empty configuration
// and rule tables, so no test sees what another one read.
#ifndef NALO_CONFIG_CLEAN_CONFIG_TEST_H
#define NALO_CONFIG_CLEAN_CONFIG_TEST_H

#include <gtest/gtest.h>

#include "config/area.h"
#include "config/rules.h"

class CleanConfig : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_config();
        reset_rules();
    }
    void TearDown() override {
        reset_config();
        reset_rules();
    }
};

#endif

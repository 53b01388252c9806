// The back ends' entry points, reached only through MsgOpenArea / MsgValidate.
#ifndef NALO_MSGAPI_BACKENDS_H
#define NALO_MSGAPI_BACKENDS_H

#include "msgapi_internal.h"

MsgArea* SquishOpenArea(const char* name, uint16_t mode, uint16_t type);
int16_t SquishValidate(const char* name);

MsgArea* SdmOpenArea(const char* name, uint16_t mode, uint16_t type);
int16_t SdmValidate(const char* name);

MsgArea* JamOpenArea(const char* name, uint16_t mode, uint16_t type);
int16_t JamValidate(const char* name);

#endif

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

// The changes through an opened message (msgapi.h), per back end, and the
// tables that tell which back end an area has.
extern const MsgOps sq_funcs, sdm_funcs, jam_funcs;
int32_t SquishCheckOpened(MsgHandle* msg);
int32_t SquishKillOpened(MsgHandle* msg);
int32_t SdmCheckOpened(MsgHandle* msg);
int32_t SdmKillOpened(MsgHandle* msg);
int32_t JamCheckOpened(MsgHandle* msg);
int32_t JamKillOpened(MsgHandle* msg);

#endif

/* msgapi: one programming interface over FidoNet message bases, Squish bases,
 * JAM bases and *.MSG directories. This header is C (C99 and later) and C++.
 *
 * Areas. MsgOpenArea(name, mode, type) opens an area and returns its handle,
 * a MsgArea. `name` is the path of a Squish or JAM base without its
 * extension ("/fido/echo/linux" for linux.sqd and linux.sqi, or for
 * linux.jhr, linux.jdt, linux.jdx and linux.jlr) or the directory of a *.MSG
 * area. Everything after that goes through the area's operation table, a
 * MsgOps of sixteen function pointers:
 *
 *     MsgHandle *m = area->operations->OpenMsg(area, OpenRead, 1);
 *
 * Message numbers run from 1. In a Squish area they run from 1 to
 * message_count without gaps and a kill renumbers the messages behind it; in
 * a *.MSG area they are the numbers of the files, and in a JAM area the
 * base's own stable numbers, and both may have gaps where messages were
 * killed (an OpenMsg of a gap fails; MsgNext and MsgPrevious step over it).
 * A UID stays with a message for its life (in *.MSG and JAM areas it is the
 * number). A JAM base has no place for a high-water mark: SetHighWater keeps
 * it in the open area only, and GetHighWater answers 0 until it is set.
 *
 * An area opened with AreaOpenReadOnly is never written to, not even at its
 * close: every change (a new message, a header write, a kill, a new
 * high-water mark) fails with ErrReadOnly, and messages open for reading
 * whatever their mode.
 *
 * Results. An operation that returns int32_t gives 0 (ReadMsg: the number of
 * text bytes read) on success and -1 on failure; one that returns a handle
 * gives NULL on failure. The lookups (MsgnToUid, UidToMsgn, GetHighWater)
 * give 0 when nothing qualifies. The reason of the last failure is in
 * msgapierr (MsgGetError() for programs that load the library at run time);
 * the Squish back end leaves it unchanged on success, the *.MSG back end
 * clears it. The library never prints and never ends the process.
 *
 * Ownership. Handles belong to the library from open to close: close every
 * message before its area (CloseArea fails with ErrStillOpen otherwise), and
 * never use a handle after its close. Headers, texts and control buffers
 * passed in belong to the caller. Memory the library hands out
 * (CopyToControlBuf, GetCtrlToken, CvtCtrlToKludge) comes from malloc; the
 * caller releases it with free() or, across a run-time load, MsgFree().
 *
 * Threads. The library is not thread-safe: msgapierr and the settings of
 * MsgOpenApi are process-wide. Call it from one thread at a time, areas
 * included. Other programs may use the same bases at the same time; each
 * change of a Squish base holds an advisory fcntl lock on the first 256 bytes
 * of its .sqd while it runs, each change of a JAM base one on the first byte
 * of its .jhr.
 */
#ifndef NALO_MSGAPI_MSGAPI_H
#define NALO_MSGAPI_MSGAPI_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define MSGAPI_EXPORT __attribute__((visibility("default")))
#else
#define MSGAPI_EXPORT
#endif

/* Constants are enumerators in C and typed constants in C++; members of the
 * records start at zero in C++ (in C, initialise them with = {0}). */
#ifdef __cplusplus
#define MSGAPI_CONST(type, name, value) constexpr type name = value;
#define MSGAPI_ZERO \
    {}
extern "C" {
#else
#define MSGAPI_CONST(type, name, value) enum { name = value };
#define MSGAPI_ZERO
#endif

/* ------------------------------------------------------------------------
 * Addresses and the message header */

/* A FidoNet address zone:net/node.point; all zero stands for none. */
typedef struct NetAddress {
    uint16_t zone MSGAPI_ZERO;
    uint16_t net MSGAPI_ZERO;
    uint16_t node MSGAPI_ZERO;
    uint16_t point MSGAPI_ZERO;
} NetAddress;

/* Attribute bits of Xmsg.attributes (only the low 16 bits are stored). */
MSGAPI_CONST(uint32_t, AttrPrivate, 0x0001)
MSGAPI_CONST(uint32_t, AttrCrash, 0x0002)
MSGAPI_CONST(uint32_t, AttrRead, 0x0004)
MSGAPI_CONST(uint32_t, AttrSent, 0x0008)
MSGAPI_CONST(uint32_t, AttrFile, 0x0010)
MSGAPI_CONST(uint32_t, AttrInTransit, 0x0020)
MSGAPI_CONST(uint32_t, AttrOrphan, 0x0040)
MSGAPI_CONST(uint32_t, AttrKillSent, 0x0080)
MSGAPI_CONST(uint32_t, AttrLocal, 0x0100)
MSGAPI_CONST(uint32_t, AttrHold, 0x0200)
MSGAPI_CONST(uint32_t, AttrFileRequest, 0x0800)
MSGAPI_CONST(uint32_t, AttrReceiptRequest, 0x1000)
MSGAPI_CONST(uint32_t, AttrIsReceipt, 0x2000)
MSGAPI_CONST(uint32_t, AttrAuditRequest, 0x4000)
MSGAPI_CONST(uint32_t, AttrUpdateRequest, 0x8000)

/* A DOS packed date and time: date in the first word, time in the second. */
typedef struct DosStamp {
    uint16_t date MSGAPI_ZERO; /* day bits 0-4, month bits 5-8, year-1980 bits 9-15 */
    uint16_t time MSGAPI_ZERO; /* seconds/2 bits 0-4, minutes bits 5-10, hour bits 11-15 */
} DosStamp;

/* The message header. The names, subject and date text are NUL-terminated;
 * a header handed out by the library always has its last byte NUL and no
 * byte below 0x20 in the names and subject. Squish stores the header as 238
 * packed little-endian bytes in each message (XmsgEncode / XmsgDecode); this
 * struct is its form in memory, never copied to disk as it stands. */
typedef struct Xmsg {
    uint32_t attributes MSGAPI_ZERO;
    char from_name[36] MSGAPI_ZERO;
    char to_name[36] MSGAPI_ZERO;
    char subject[72] MSGAPI_ZERO;
    NetAddress orig_addr;
    NetAddress dest_addr;
    DosStamp written; /* when the message was written */
    DosStamp arrived; /* when it arrived here */
    uint16_t spare_word MSGAPI_ZERO;
    uint32_t reply_to MSGAPI_ZERO;    /* number (UID) of the message this one answers */
    uint32_t replies[10] MSGAPI_ZERO; /* messages that answer this one, 0 where unused */
    char date_text[20] MSGAPI_ZERO;   /* "05 Jan 98  13:07:02" */
} Xmsg;

MSGAPI_CONST(size_t, XMSG_SIZE, 238)

/* The stored form of a header, 238 bytes, and back. */
MSGAPI_EXPORT void XmsgEncode(const Xmsg* msg, uint8_t* out /* XMSG_SIZE bytes */);
MSGAPI_EXPORT void XmsgDecode(const uint8_t* in /* XMSG_SIZE bytes */, Xmsg* msg);

/* ------------------------------------------------------------------------
 * Area types, open modes, special numbers, lookup kinds and error codes */

/* Types of MsgOpenArea and MsgValidate: TypeSquish selects a Squish base,
 * else TypeJam a JAM base, and a type with neither bit is a *.MSG area;
 * TypeEcho is recorded in echo_flag; new JAM messages are marked echomail
 * in an area opened with it, netmail in one opened without it. */
MSGAPI_CONST(uint16_t, TypeSdm, 0x01)
MSGAPI_CONST(uint16_t, TypeSquish, 0x02)
MSGAPI_CONST(uint16_t, TypeJam, 0x04)
MSGAPI_CONST(uint16_t, TypeEcho, 0x80)

/* Area open modes. */
MSGAPI_CONST(uint16_t, AreaOpenExisting, 0)    /* the files must exist */
MSGAPI_CONST(uint16_t, AreaCreate, 1)          /* a new, empty area (Squish: emptied) */
MSGAPI_CONST(uint16_t, AreaCreateIfMissing, 2) /* open, or create when missing */
MSGAPI_CONST(uint16_t, AreaOpenReadOnly, 3)    /* the files must exist; nothing is written */

/* Message open modes. OpenCreate with number 0 makes a new message at the
 * end of the area; with an existing number, a replacement for it. */
MSGAPI_CONST(uint16_t, OpenCreate, 0)
MSGAPI_CONST(uint16_t, OpenRead, 1)
MSGAPI_CONST(uint16_t, OpenWrite, 2)
MSGAPI_CONST(uint16_t, OpenReadWrite, 3)

/* Numbers for OpenMsg relative to the area's current message. */
MSGAPI_CONST(int32_t, MsgCurrent, -1)
MSGAPI_CONST(int32_t, MsgPrevious, -2)
MSGAPI_CONST(int32_t, MsgNext, -3)

/* Kinds of UidToMsgn. */
MSGAPI_CONST(uint16_t, MatchExact, 0)
MSGAPI_CONST(uint16_t, MatchAtOrAbove, 1)
MSGAPI_CONST(uint16_t, MatchAtOrBelow, 2)

/* Codes of msgapierr. */
MSGAPI_CONST(uint16_t, ErrNone, 0)
MSGAPI_CONST(uint16_t, ErrBadHandle, 1)   /* a handle failed its check */
MSGAPI_CONST(uint16_t, ErrBadFile, 2)     /* a file could not be used, or is damaged */
MSGAPI_CONST(uint16_t, ErrNoMemory, 3)    /* out of memory */
MSGAPI_CONST(uint16_t, ErrWriteFailed, 4) /* a write of a message failed */
MSGAPI_CONST(uint16_t, ErrNoEntry, 5)     /* no such message or area */
MSGAPI_CONST(uint16_t, ErrBadLink, 6)     /* a Squish chain led back to the same message */
MSGAPI_CONST(uint16_t, ErrStillOpen, 7)   /* CloseArea with messages still open */
MSGAPI_CONST(uint16_t, ErrLocked, 8)      /* another writer held the base for too long */
MSGAPI_CONST(uint16_t, ErrReadOnly, 9)    /* a change of an area opened read-only */
MSGAPI_CONST(uint16_t, ErrChanged, 10) /* another program changed the message since it was read */
MSGAPI_CONST(uint16_t, ErrBadNumbers, 11) /* a base's numbers lie above what msgn carries */

/* Check values of valid handles. */
MSGAPI_CONST(uint32_t, MSGAREA_ID, 0x0201414D)   /* "MA\x01\x02" */
MSGAPI_CONST(uint32_t, MSGHANDLE_ID, 0x0302484D) /* "MH\x02\x03" */

/* ------------------------------------------------------------------------
 * Library state */

typedef struct MsgApiSettings {
    uint16_t version MSGAPI_ZERO;      /* the caller's; not examined */
    uint16_t default_zone MSGAPI_ZERO; /* zone for *.MSG messages that carry none */
    uint16_t spare MSGAPI_ZERO;
} MsgApiSettings;

/* The code of the last failure (ErrNone ... ErrBadNumbers). */
extern MSGAPI_EXPORT uint16_t msgapierr;
MSGAPI_EXPORT uint16_t MsgGetError(void);
/* What the last MsgOpenArea that failed found wrong, in words that name the
 * file ("`/fido/linux.sqd' is no Squish base: its header length is 8224,
 * not 256"); "" when that open had nothing to add to msgapierr. Each open
 * clears it; the string stays valid until the next open. */
MSGAPI_EXPORT const char* MsgOpenFailure(void);

/* ------------------------------------------------------------------------
 * Handles and the operation table */

typedef struct MsgArea MsgArea;
typedef struct MsgHandle MsgHandle;
typedef struct MsgAreaData MsgAreaData; /* a back end's own, opaque */

/* The sixteen operations of a back end, in slot order. Each back end has one
 * table; an area dispatches through its own back end's table only. The
 * message handle operations other than the two lengths check their handle
 * and fail with ErrBadHandle. */
typedef struct MsgOps {
    /* 0: writes back what the back end holds and frees the area; -1 with
     * ErrStillOpen (the area stays usable) while messages are open on it.
     * After a failed write the area is released all the same. */
    int32_t (*CloseArea)(MsgArea* area);
    /* 1: opens message `msgn` (or MsgCurrent, MsgPrevious, MsgNext) with
     * OpenRead, OpenWrite or OpenReadWrite and makes it the current one, or
     * creates one with OpenCreate (0: new; n: replacement of n). NULL with
     * ErrNoEntry when there is no such message. A *.MSG message whose file
     * is there but cannot be opened or read fails with ErrBadFile and leaves
     * the system's reason in errno (EACCES, EROFS or EPERM for a file that
     * may only be read). */
    MsgHandle* (*OpenMsg)(MsgArea* area, uint16_t mode, int32_t msgn);
    /* 2: completes a created message and frees the handle. */
    int32_t (*CloseMsg)(MsgHandle* msg);
    /* 3: the header into `header` (may be NULL); `count` text bytes from
     * `offset` into `text` (may be NULL; not NUL-terminated); up to
     * `ctrl_size` bytes of control information with its NUL into `ctrl` (may
     * be NULL). Returns the text bytes read. */
    int32_t (*ReadMsg)(MsgHandle* msg, Xmsg* header, uint32_t offset, uint32_t count, char* text,
                       uint32_t ctrl_size, char* ctrl);
    /* 4: the first write of a created message has append 0 and gives the
     * header, the control information with its length (NUL included), the
     * total length of the text and its first part; writes with append 1 add
     * text behind it. On a message opened for writing it rewrites the stored
     * header in place, while the message is still the one opened (see
     * MsgCheckOpened): else -1 with ErrNoEntry, or, where another program
     * changed it since it was read, ErrChanged (Squish, *.MSG); a JAM
     * header takes the fields the caller changed into the header as stored
     * now, and keeps the other program's changes. */
    int32_t (*WriteMsg)(MsgHandle* msg, uint16_t append, const Xmsg* header, const char* text,
                        uint32_t text_len, uint32_t total_len, uint32_t ctrl_len, const char* ctrl);
    /* 5: removes message `msgn` (no message of it may be open). */
    int32_t (*KillMsg)(MsgArea* area, uint32_t msgn);
    /* 6, 7: the area's locked state: lookups may be served from memory, as
     * the area stood when it was locked (and as this program's own changes
     * leave it); Lock of a locked area takes in what changed since. */
    int32_t (*Lock)(MsgArea* area);
    int32_t (*Unlock)(MsgArea* area);
    /* 8, 9: the read position within the message text. */
    int32_t (*SetCurPos)(MsgHandle* msg, uint32_t pos);
    uint32_t (*GetCurPos)(MsgHandle* msg);
    /* 10: the UID of message `msgn`, 0 when there is none. */
    uint32_t (*MsgnToUid)(MsgArea* area, uint32_t msgn);
    /* 11: the message a UID names (MatchExact, MatchAtOrAbove, MatchAtOrBelow),
     * 0 when none. */
    uint32_t (*UidToMsgn)(MsgArea* area, uint32_t uid, uint16_t kind);
    /* 12, 13: the area's high-water mark as a message number. */
    uint32_t (*GetHighWater)(MsgArea* area);
    int32_t (*SetHighWater)(MsgArea* area, uint32_t msgn);
    /* 14, 15: the text's length; the control information's, NUL included
     * (0 when there is none). */
    uint32_t (*GetTextLen)(MsgHandle* msg);
    uint32_t (*GetCtrlLen)(MsgHandle* msg);
} MsgOps;

/* The handle of an open area. The library keeps the counts current; the
 * caller reads them and never writes them. */
struct MsgArea {
    uint32_t identifier;      /* MSGAREA_ID while the handle is valid */
    uint16_t record_length;   /* 36 */
    uint16_t area_type;       /* 2 Squish, 4 JAM, 0 *.MSG */
    uint32_t message_count;   /* messages in the area */
    uint32_t current_message; /* 0: before the first */
    uint32_t highest_message; /* highest number in use */
    uint32_t high_water;      /* the mark: a UID (Squish), a number (*.MSG, JAM) */
    uint16_t header_size;     /* 238 */
    uint8_t locked;           /* 1 in the locked state */
    uint8_t echo_flag;        /* 1 when opened with TypeEcho */
    const MsgOps* operations; /* the back end's table */
    MsgAreaData* format_data; /* the back end's own */
    uint32_t open_messages;   /* message handles open on this area */
};

/* Every back end's message handle begins with this head. */
struct MsgHandle {
    MsgArea* owner_area;
    uint32_t identifier; /* MSGHANDLE_ID while the handle is valid */
};

/* ------------------------------------------------------------------------
 * Entry points. A program that loads the library at run time binds these
 * five with dlsym and reaches everything else through the tables: */

/* Opens an area (see the top of this header); NULL with msgapierr set. A
 * *.MSG directory that cannot be read to its end fails with ErrBadFile and
 * the system's reason in errno: a listing cut short would hide messages. */
MSGAPI_EXPORT MsgArea* MsgOpenArea(const char* name, uint16_t mode, uint16_t type);
/* Takes the settings (NULL: all zero); call once before opening areas. 0. */
MSGAPI_EXPORT int32_t MsgOpenApi(const MsgApiSettings* settings);
/* Call once at the end. 0. */
MSGAPI_EXPORT int32_t MsgCloseApi(void);
/* The control information of the kludge block at the start of `text` (see
 * below), malloc'd; NULL when memory runs out. `rest` (may be NULL) receives
 * the first byte behind the block; `length` (may be NULL) is reduced by the
 * bytes the block took. */
MSGAPI_EXPORT char* CopyToControlBuf(const char* text, const char** rest, uint32_t* length);
/* A malloc'd copy of the first field of `ctrl` that begins with `name`, up
 * to the next 0x01 or the end, or NULL. */
MSGAPI_EXPORT char* GetCtrlToken(const char* ctrl, const char* name);

/* ------------------------------------------------------------------------
 * Further functions */

/* 1 when the area's files (Squish: .sqd and .sqi; JAM: .jhr, .jdt and .jdx)
 * or directory exist. Note the order: type first. */
MSGAPI_EXPORT int16_t MsgValidate(uint16_t type, const char* name);
/* 0 for a valid handle; else 1 with ErrBadHandle. */
MSGAPI_EXPORT int InvalidMh(const MsgArea* area);
MSGAPI_EXPORT int InvalidMsgh(const MsgHandle* msg);
/* free() across a run-time load. */
MSGAPI_EXPORT void MsgFree(void* p);
/* Every byte below 0x20 of the NUL-terminated `text` becomes a space; returns
 * `text`. */
MSGAPI_EXPORT char* StripNasties(char* text);
/* NUL into the last byte of the names, subject and date text, StripNasties on
 * the names and subject: what every header read gets. */
MSGAPI_EXPORT void XmsgClean(Xmsg* msg);
/* 1 when `header`, read from message 1 of a *.MSG area, is a high-water-mark
 * message (this library's or another program's); such a message is no mail. */
MSGAPI_EXPORT int MsgIsHighWaterMark(const Xmsg* header);

/* A message file of a *.MSG area as the area's listing of its directory
 * found it: at open, and whenever the library lists it again (a new message
 * that finds its number used by another program). */
typedef struct MsgListedFile {
    int64_t changed;       /* last change of the file (ctime), seconds */
    uint32_t changed_nsec; /* and nanoseconds */
    uint64_t size;         /* bytes */
} MsgListedFile;
/* Message `msgn` ("<msgn>.msg") as listed: 1 and `*out` filled; 0 when the
 * listing holds none (no such file, another name for the number, or a file
 * the library wrote or removed since), or when the area is no *.MSG area.
 * The file may have changed since: a program that must know looks again.
 * It spares a program that walks the messages one look per file. */
MSGAPI_EXPORT int MsgListedFileOf(MsgArea* area, uint32_t msgn, MsgListedFile* out);
/* An opened message of a *.MSG area as its file stood right after the
 * library read it whole: 1 and `*out` filled, when the open's first read
 * took the whole file (nearly every message) and nothing was written through
 * the handle since; else 0. The same change time as the listing's (or as a
 * look before the open) means that nothing changed the file in between, so
 * what was read is the file as listed. */
MSGAPI_EXPORT int MsgFileAsRead(MsgHandle* msg, MsgListedFile* out);
/* The same looks with the file's last modification (mtime) as well: the
 * change time moves with every change of mode or owner and with a copy, the
 * modification time only when the contents are written (or when a program
 * sets it). A program that must tell a file whose contents it has seen from
 * one rewritten since compares the modification time and the size. */
typedef struct MsgFileLook {
    int64_t changed;        /* last change of the file (ctime), seconds */
    uint32_t changed_nsec;  /* and nanoseconds */
    uint64_t size;          /* bytes */
    int64_t modified;       /* last modification (mtime), seconds */
    uint32_t modified_nsec; /* and nanoseconds */
} MsgFileLook;
/* As MsgListedFileOf and MsgFileAsRead. */
MSGAPI_EXPORT int MsgListedLookOf(MsgArea* area, uint32_t msgn, MsgFileLook* out);
MSGAPI_EXPORT int MsgLookAsRead(MsgHandle* msg, MsgFileLook* out);

/* Changes through an opened message. Other programs kill and change
 * messages while a handle is open, and a Squish kill moves the numbers
 * behind it, so a number read earlier may name another message by the time
 * of a change. These find the message the handle opened by what identifies
 * it at the moment of the change (Squish: its UID and frame, under the
 * base's lock; JAM: its number's index record and header, under the lock;
 * *.MSG: its file), and act only while it is stored as it was opened and
 * read through the handle. Otherwise nothing is touched and they fail with
 * ErrNoEntry (the message is gone) or ErrChanged (it was changed since). */
/* 0 when the message is still the one opened and as read. */
MSGAPI_EXPORT int32_t MsgCheckOpened(MsgHandle* msg);
/* Kills the message and closes `msg`, whether or not the kill takes place. */
MSGAPI_EXPORT int32_t MsgKillOpened(MsgHandle* msg);

/* ------------------------------------------------------------------------
 * Control information: a NUL-terminated string of fields, each introduced by
 * the byte 0x01 ("\x01MSGID: 1:2/3 1\x01PID: X"). In a message text the same
 * fields stand as kludge lines at its start (0x01 ... CR), "AREA:" lines
 * without the 0x01. Lengths of control information count the NUL. */

/* The fields as kludge lines, each ended by CR; malloc'd, NULL when memory
 * runs out. */
MSGAPI_EXPORT char* CvtCtrlToKludge(const char* ctrl);
/* Applies the INTL, FMPT and TOPT fields to the addresses and removes them. */
MSGAPI_EXPORT void ConvertControlInfo(char* ctrl, NetAddress* orig, NetAddress* dest);
/* Removes, in place, every field that begins with `name`. */
MSGAPI_EXPORT void RemoveFromCtrl(char* ctrl, const char* name);
/* The number of fields (0x01 bytes); 0 for NULL. */
MSGAPI_EXPORT size_t NumKludges(const char* ctrl);

#ifdef __cplusplus
}

inline bool operator==(const NetAddress& a, const NetAddress& b) {
    return a.zone == b.zone && a.net == b.net && a.node == b.node && a.point == b.point;
}
inline bool operator!=(const NetAddress& a, const NetAddress& b) {
    return !(a == b);
}
inline bool operator==(const DosStamp& a, const DosStamp& b) {
    return a.date == b.date && a.time == b.time;
}
inline bool operator!=(const DosStamp& a, const DosStamp& b) {
    return !(a == b);
}
#endif

#endif

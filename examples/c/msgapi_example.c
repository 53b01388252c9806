/* Appends a message to a Squish or JAM base and lists the base.
 *
 *     cc -std=c99 msgapi_example.c $(pkg-config --cflags --libs msgapi)
 *     ./a.out /tmp/demo        (creates /tmp/demo.sqd and /tmp/demo.sqi)
 *     ./a.out -j /tmp/demo     (a JAM base: /tmp/demo.jhr, .jdt, .jdx, .jlr)
 *
 * A base whose JAM files exist is taken for JAM without -j.
 */
#include <msgapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int append(MsgArea* area) {
    Xmsg h = {0};
    const char ctrl[] = "\x01MSGID: 2:250/1 5f3a0001";
    const char text[] = "Hello from the example.\r";
    MsgHandle* m;
    int ok;

    strcpy(h.from_name, "Example");
    strcpy(h.to_name, "All");
    strcpy(h.subject, "A first message");
    h.orig_addr.zone = 2;
    h.orig_addr.net = 250;
    h.orig_addr.node = 1;
    h.attributes = AttrLocal;

    m = area->operations->OpenMsg(area, OpenCreate, 0);
    if (!m) return 0;
    ok = area->operations->WriteMsg(m, 0, &h, text, sizeof text - 1, sizeof text - 1,
                                    sizeof ctrl, ctrl) == 0;
    /* The close completes the message: its result counts as much. */
    if (area->operations->CloseMsg(m) != 0) ok = 0;
    return ok;
}

static int list(MsgArea* area) {
    uint32_t n;
    for (n = 1; n <= area->highest_message; ++n) {
        Xmsg h;
        char* text;
        char* ctrl;
        char* msgid;
        uint32_t text_len, ctrl_len;
        int32_t got;
        MsgHandle* m = area->operations->OpenMsg(area, OpenRead, (int32_t)n);
        if (!m) continue; /* a gap in a *.MSG or JAM area */
        text_len = area->operations->GetTextLen(m);
        ctrl_len = area->operations->GetCtrlLen(m);
        text = malloc(text_len + 1);
        ctrl = malloc(ctrl_len + 1);
        if (!text || !ctrl) {
            free(text);
            free(ctrl);
            (void)area->operations->CloseMsg(m);
            return 0;
        }
        ctrl[0] = '\0';
        got = area->operations->ReadMsg(m, &h, 0, text_len, text, ctrl_len, ctrl);
        if (got >= 0) {
            text[got] = '\0';
            msgid = GetCtrlToken(ctrl, "MSGID:");
            printf("%u: %s -> %s, \"%s\" (%u:%u/%u) %s\n", (unsigned)n, h.from_name, h.to_name,
                   h.subject, h.orig_addr.zone, h.orig_addr.net, h.orig_addr.node,
                   msgid ? msgid : "no MSGID");
            MsgFree(msgid);
        }
        free(text);
        free(ctrl);
        if (area->operations->CloseMsg(m) != 0 || got < 0) return 0;
    }
    return 1;
}

int main(int argc, char** argv) {
    MsgApiSettings settings = {0};
    MsgArea* area;
    const char* base;
    uint16_t type = TypeSquish;
    int ok;

    if (argc == 3 && strcmp(argv[1], "-j") == 0) type = TypeJam;
    if (argc != 2 && type != TypeJam) {
        fprintf(stderr, "usage: %s [-j] BASE\n", argv[0]);
        return 2;
    }
    base = argv[argc - 1];
    if (MsgValidate(TypeJam, base)) type = TypeJam;
    settings.default_zone = 2;
    if (MsgOpenApi(&settings) != 0) return 1;
    area = MsgOpenArea(base, AreaCreateIfMissing, type);
    if (!area) {
        fprintf(stderr, "cannot open %s: error %u\n", base, (unsigned)MsgGetError());
        return 1;
    }
    ok = append(area) && list(area);
    if (area->operations->CloseArea(area) != 0) ok = 0;
    if (!ok) fprintf(stderr, "failed: error %u\n", (unsigned)msgapierr);
    (void)MsgCloseApi();
    return ok ? 0 : 1;
}

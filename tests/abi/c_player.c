/* A plain-C player: both public headers must compile as strict C11 with
 * every warning an error, and the C API must work through libqmxrtsp.so. */
#define _POSIX_C_SOURCE 200809L

#include <qmxrtsp/qmxrtsp.h>
#include <qmxrtsp/vdp_client.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Failed checks are counted rather than ending the run, so one run reports them all; main turns
   the count into its exit status. */
static int failures;

/* The do/while makes the macro a single statement, and cond is evaluated once, so calls with side
   effects can be checked. */
#define CHECK(cond)                                                    \
    do {                                                               \
        if (!(cond)) {                                                 \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                \
        }                                                              \
    } while (0)

struct player {
    long blocks;
    long bytes;
};

/* user is the pointer main stored in client.user. Only len is added up and data is never read,
   which lets main pass its 3-byte raw with a length of VDP_BLOCK_BYTES. */
static int on_recv_data(vdp_client *client, void *user, const unsigned char *data, int len) {
    struct player *p = (struct player *)user;
    (void)client;
    (void)data;
    p->blocks++;
    p->bytes += len;
    return 0;
}

static int on_event(vdp_client *client, void *user) {
    (void)user;
    /* Nonzero for an error event, 0 for any other. */
    return client->last_event == QMX_EVENT_ERROR;
}

static int on_play_return(vdp_client *client, int code) {
    (void)client;
    return code != 0;
}

static int on_fr_end(vdp_client *client, int rtcp_type) {
    (void)client;
    /* Yields 0 for type 205 alone, the value main checks. */
    return rtcp_type != 205;
}

int main(void) {
    static vdp_client client; /* zero-filled, as the library expects */
    struct player state = {0, 0};
    char conf[64];
    FILE *f;
    unsigned char raw[3];
    char text[8];
    qmx_ini *ini;

    strcpy(client.url, "rtsp://127.0.0.1:8554/vod");
    client.user = &state;
    client.OnRecvData = on_recv_data;
    client.OnEvent = on_event;
    client.OnPlayReturn = on_play_return;
    client.OnFrEnd = on_fr_end;
    CHECK(client.player == NULL && client.queue == NULL && client.thr_flags == 0);
    CHECK(sizeof client.drm_data == 1024 && sizeof client.url == 4096 && sizeof client.test_ip == 32);

    /* Configuration through the library's reader. */
    snprintf(conf, sizeof conf, "/tmp/qmx_c_player_%d.conf", (int)getpid());
    /* The process id in the name keeps runs at the same time from sharing a file. */
    f = fopen(conf, "w");
    CHECK(f != NULL);
    if (f) {
        fputs("[Gloval]\nFileLog=3\n[TestServer]\nTestServerPort = 8554\n", f);
        fclose(f);
    }
    load_conf(&client, conf);
    CHECK(client.test_port == 8554);
    /* The file sets a port and no other test server key, so TEST_PORT must be the only flag. */
    CHECK(client.test_flags == TEST_PORT);
    CHECK(log_flg == 3);
    CHECK(TestUrl[0] == '\0');
    ini = qmx_ini_load(conf);
    CHECK(ini != NULL);
    if (ini) {
        int port = 0;
        /* The file spells these names with capitals and puts blanks around '=', so the lookup has
           to ignore both. */
        CHECK(qmx_ini_sget(ini, "testserver", "testserverport", "%d", &port) == 1 && port == 8554);
        CHECK(qmx_ini_get(ini, NULL, "missing") == NULL);
        qmx_ini_free(ini);
    }
    remove(conf);
    /* With the file removed, loading must give NULL rather than an empty configuration. */
    CHECK(qmx_ini_load(conf) == NULL);

    /* Three bytes encode to four characters, which with the NUL take 5 of the 8 in text. */
    CHECK(_base64_enc((const unsigned char *)"abc", 3, text) == 4 && strcmp(text, "YWJj") == 0);
    CHECK(_base64_dec("YWJj", 0, raw) == 3 && memcmp(raw, "abc", 3) == 0);

    /* Has to be set before the model check below, which is expected to read it. */
    setenv("QMXRTSP_PROP_ro_build_product", "QVL-A580-C", 1);
    CHECK(check_A470Model() == 1);

    /* Callbacks as the delivery thread would call them. */
    CHECK(client.OnRecvData(&client, client.user, raw, VDP_BLOCK_BYTES) == 0);
    CHECK(state.blocks == 1 && state.bytes == VDP_BLOCK_BYTES);
    CHECK(client.OnFrEnd(&client, 205) == 0);

    if (failures == 0) printf("c_player: ok\n");
    return failures == 0 ? 0 : 1;
}

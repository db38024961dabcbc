/* Built against an installed libqmxrtsp: headers, library and data symbols. */
#include <qmxrtsp/qmxrtsp.h>

#include <stdio.h>
#include <string.h>

int main(void) {
    char text[8];
    unsigned char raw[3];
    vdp_client client;
    /* The record is on the stack, so without this the test_flags check below could see leftover
       bytes. */
    memset(&client, 0, sizeof client);
    /* No such file exists, so the settings checked below must still be zero or empty. */
    load_conf(&client, "/nonexistent/qmxrtsp.conf");
    if (_base64_enc((const unsigned char *)"qmx", 3, text) != 4 || strcmp(text, "cW14") != 0) return 1;
    if (_base64_dec(text, 0, raw) != 3 || memcmp(raw, "qmx", 3) != 0) return 2;
    if (log_flg != 0 || TestUrl[0] != '\0' || client.test_flags != 0) return 3;
    printf("hello: ok\n");
    return 0;
}

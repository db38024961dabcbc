/* The client record's layout as a C compiler sees it, for comparison with
 * the C++ view in c_layout_test.cpp. */
#include <stddef.h>

#include <qmxrtsp/qmxrtsp.h>

#include "c_layout.h"

#define QMX_FIELD(f) offsetof(vdp_client, f),
static const size_t kOffsets[] = {QMX_CLIENT_FIELDS(QMX_FIELD) sizeof(vdp_client), sizeof(qmxrtsp_event),
                                  sizeof(qmxrtsp_node), sizeof(qmx_ini)};

const size_t *qmx_c_layout(size_t *count) {
    *count = sizeof kOffsets / sizeof kOffsets[0];
    return kOffsets;
}

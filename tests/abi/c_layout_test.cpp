#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "c_layout.h"
#include "qmxrtsp/qmxrtsp.h"

// C and C++ callers must agree on every offset of the shared records.
TEST(CLayout, CAndCxxAgree) {
#define QMX_FIELD(f) offsetof(vdp_client, f),
    const std::vector<size_t> cxx = {QMX_CLIENT_FIELDS(QMX_FIELD) sizeof(vdp_client), sizeof(qmxrtsp_event),
                                     sizeof(qmxrtsp_node), sizeof(qmx_ini)};
#undef QMX_FIELD
    size_t n = 0;
    const size_t* c = qmx_c_layout(&n);
    ASSERT_EQ(n, cxx.size());
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(c[i], cxx[i]) << "entry " << i;
    EXPECT_EQ(offsetof(vdp_client, first_pts) % 8, 0u);
    EXPECT_EQ(sizeof(qmxrtsp_event), 20u);
}

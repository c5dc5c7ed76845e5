// simvm's classes: which class a method belongs to, and class texts that
// stay valid after the unload.
#include <gtest/gtest.h>

#include <string>

#include "simvm_fixture.h"

namespace simvm_test {
namespace {

TEST_F(SimvmTest, GetMethodClassFollowsLoadsAndUnloads) {
    vm_.load_class(0x5000, "demo/C", std::string("C.java"), {{"m", "()V", 0x5010, 0, 0}});
    EXPECT_EQ(as_id(pi_->GetMethodClass(reinterpret_cast<jmethodID>(0x5010))), 0x5000u);
    vm_.unload_class(0x5000);
    EXPECT_EQ(pi_->GetMethodClass(reinterpret_cast<jmethodID>(0x5010)), nullptr);
}

TEST_F(SimvmTest, ClassStringsOutliveTheUnload) {
    enable_all();
    const char* kept_name = nullptr;
    const char* kept_method = nullptr;
    hook_ = [&](JVMPI_Event* ev) {
        if (ev->event_type == JVMPI_EVENT_CLASS_LOAD && as_id(ev->u.class_load.class_id) == 0x6000) {
            kept_name = ev->u.class_load.class_name;
            kept_method = ev->u.class_load.methods[0].method_name;
        }
    };
    vm_.load_class(0x6000, "demo/Kept", std::nullopt, {{"kept", "()V", 0x6010, 0, 0}});
    vm_.unload_class(0x6000);
    for (int i = 0; i < 50; ++i) vm_.load_class(0x7000 + i, "demo/Other", std::nullopt, {{"o", "()V", 0x7100u + i, 0, 0}});
    ASSERT_NE(kept_name, nullptr);
    EXPECT_STREQ(kept_name, "demo/Kept");  // ASan reports a use after free here if not kept
    EXPECT_STREQ(kept_method, "kept");
}

}  // namespace
}  // namespace simvm_test

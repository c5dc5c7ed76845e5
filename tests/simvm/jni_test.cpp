// simvm's GetEnv and the part of JNI the agent uses: System.getProperty
// over the property table, strings and their release, failing lookups.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "simvm_fixture.h"

namespace simvm_test {
namespace {

TEST_F(SimvmTest, GetEnvAnswersBothVersionsAndFailsWhenSwitchedOff) {
    void* p = nullptr;
    ASSERT_EQ(vm_.java_vm()->GetEnv(&p, JVMPI_VERSION_1), JNI_OK);
    EXPECT_EQ(p, vm_.profiler_interface());
    EXPECT_EQ(static_cast<JVMPI_Interface*>(p)->version, JVMPI_VERSION_1);
    // The pointer itself has to fit in 32 bits, and so does the JNIEnv below.
    EXPECT_LE(as_id(vm_.java_vm()), 0xFFFFFFFFu);

    JNIEnv* env = nullptr;
    ASSERT_EQ(vm_.java_vm()->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_2), JNI_OK);
    ASSERT_NE(env, nullptr);
    EXPECT_EQ(env, vm_.main_env());
    EXPECT_LE(as_id(env), 0xFFFFFFFFu);
    JNIEnv* env2 = nullptr;
    // The temporary thread is joined in the same statement, so env2 is settled before it is
    // compared. In JNI each thread has its own environment; simvm is expected to hand this thread
    // the main one.
    std::thread([&] { vm_.java_vm()->GetEnv(reinterpret_cast<void**>(&env2), JNI_VERSION_1_2); }).join();
    EXPECT_EQ(env2, env);  // any thread that is not a system thread

    // Only the sign is checked: JNI's error codes are negative and JNI_OK is 0.
    EXPECT_LT(vm_.java_vm()->GetEnv(&p, 0x7777), 0);

    vm_.set_profiler_interface_available(false);
    // A value that is not null, so that the check below proves the failing GetEnv cleared the
    // pointer and did not just leave it alone.
    p = reinterpret_cast<void*>(1);
    EXPECT_LT(vm_.java_vm()->GetEnv(&p, JVMPI_VERSION_1), 0);
    EXPECT_EQ(p, nullptr);
    // The switch takes away only the JVMPI interface; JNI is still handed out.
    EXPECT_EQ(vm_.java_vm()->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_2), JNI_OK);
    vm_.set_profiler_interface_available(true);
    EXPECT_EQ(vm_.java_vm()->GetEnv(&p, JVMPI_VERSION_1), JNI_OK);
}

class JniTest : public SimvmTest {
protected:
    void SetUp() override {
        // The base fixture is set up first. If the ASSERT below fails, GoogleTest skips the test
        // body, so no test runs with a null env_.
        SimvmTest::SetUp();
        ASSERT_EQ(vm_.java_vm()->GetEnv(reinterpret_cast<void**>(&env_), JNI_VERSION_1_2), JNI_OK);
    }
    // The lookups and calls exactly as the agent makes them; "(null)" for a
    // null value. Releases what it takes.
    std::string property(const char* name) {
        jclass system = env_->FindClass("java/lang/System");
        // Each step that fails returns a text of its own, so a test can tell which one it was. All
        // these returns come before GetStringUTFChars, so they leave nothing to release.
        if (!system) return "(no class)";
        jmethodID get = env_->GetStaticMethodID(system, "getProperty", "(Ljava/lang/String;)Ljava/lang/String;");
        if (!get) return "(no method)";
        jstring value = static_cast<jstring>(env_->CallStaticObjectMethod(system, get, env_->NewStringUTF(name)));
        if (!value) return "(null)";
        const char* chars = env_->GetStringUTFChars(value, nullptr);
        // Copied before the release, after which chars may no longer be read.
        std::string text = chars;
        env_->ReleaseStringUTFChars(value, chars);
        return text;
    }
    JNIEnv* env_ = nullptr;
};

TEST_F(JniTest, DefaultPropertiesAreTheNineTheAgentReads) {
    for (const char* name : {"os.arch", "os.name", "os.version", "java.vm.name", "java.vm.info", "java.vm.version",
                             "java.vm.vendor", "java.runtime.name", "java.runtime.version"}) {
        SCOPED_TRACE(name);
        const std::string value = property(name);
        EXPECT_FALSE(value.empty());
        // The "(" catches the failure texts of property(), such as "(null)", which would otherwise
        // pass as values that are not empty.
        EXPECT_EQ(value.find_first_of("(!\n"), std::string::npos) << value;
    }
    EXPECT_EQ(property("java.vm.name"), "simvm");
    // Ten lookups have been made by now, and each released its characters.
    EXPECT_EQ(vm_.unreleased_strings(), 0);
}

TEST_F(JniTest, PropertiesCanBeSetEmptiedAndUnset) {
    vm_.set_property("os.name", std::string("Solaris"));
    // An empty value is still a set property: it reads back as "", while std::nullopt below makes
    // the lookup return null.
    vm_.set_property("java.vm.info", std::string(""));
    vm_.set_property("my.own", std::string("x=y!z"));
    vm_.set_property("os.arch", std::nullopt);
    EXPECT_EQ(property("os.name"), "Solaris");
    EXPECT_EQ(property("java.vm.info"), "");
    EXPECT_EQ(property("my.own"), "x=y!z");
    EXPECT_EQ(property("os.arch"), "(null)");
    EXPECT_EQ(property("never.set"), "(null)");
}

TEST_F(JniTest, UnreleasedStringsAreCounted) {
    jclass system = env_->FindClass("java/lang/System");
    jmethodID get = env_->GetStaticMethodID(system, "getProperty", "(Ljava/lang/String;)Ljava/lang/String;");
    jstring a = static_cast<jstring>(env_->CallStaticObjectMethod(system, get, env_->NewStringUTF("os.name")));
    jstring b = static_cast<jstring>(env_->CallStaticObjectMethod(system, get, env_->NewStringUTF("os.arch")));
    // Starts as JNI_FALSE, so the JNI_TRUE expected below can only come from the call.
    jboolean copy = JNI_FALSE;
    const char* ca = env_->GetStringUTFChars(a, &copy);
    const char* ca2 = env_->GetStringUTFChars(a, nullptr);
    const char* cb = env_->GetStringUTFChars(b, nullptr);
    EXPECT_EQ(copy, JNI_TRUE);
    // The count goes by calls and not by strings: two for a and one for b make 3.
    EXPECT_EQ(vm_.unreleased_strings(), 3);
    // Kept as a copy because ca is released next, and ca2 is compared with it after that.
    const std::string first = ca;
    env_->ReleaseStringUTFChars(a, ca);
    EXPECT_EQ(vm_.unreleased_strings(), 2);
    EXPECT_EQ(std::string(ca2), first);  // the second copy stays valid
    env_->ReleaseStringUTFChars(a, ca2);
    env_->ReleaseStringUTFChars(b, cb);
    EXPECT_EQ(vm_.unreleased_strings(), 0);
    EXPECT_EQ(env_->GetStringUTFChars(nullptr, nullptr), nullptr);
}

TEST_F(JniTest, LookupsFailWhenToldOrForOtherNames) {
    EXPECT_EQ(env_->FindClass("java/lang/Runtime"), nullptr);
    jclass system = env_->FindClass("java/lang/System");
    ASSERT_NE(system, nullptr);
    // The name is right but the signature is not; the next line has it the other way round. Both
    // must match for a method to be found.
    EXPECT_EQ(env_->GetStaticMethodID(system, "getProperty", "()Ljava/lang/String;"), nullptr);
    EXPECT_EQ(env_->GetStaticMethodID(system, "setProperty", "(Ljava/lang/String;)Ljava/lang/String;"), nullptr);
    vm_.set_jni_lookups_fail(true);
    EXPECT_EQ(property("os.name"), "(no class)");
    // The class was found before the switch, so this shows that the method lookup fails by itself
    // and not only because FindClass does.
    EXPECT_EQ(env_->GetStaticMethodID(system, "getProperty", "(Ljava/lang/String;)Ljava/lang/String;"), nullptr);
    vm_.set_jni_lookups_fail(false);
    EXPECT_EQ(property("java.vm.name"), "simvm");
}

}  // namespace
}  // namespace simvm_test

/*
 * Exercises loading of the filter module: failed loads must give the right result code and leave
 * the handle null, and good loads must fill the entry points and clear the error text. EnvGuard
 * steers the search in the loads that pass a null path.
 */
#include "kernel_fixture.h"

#include <cstdlib>
#include <string>

namespace {

using pxkrntest::KernelTest;

// Sets an environment variable for one test.
struct EnvGuard {
    std::string name, saved;
    bool had;
    EnvGuard(const char* n, const char* value) : name(n) {
        const char* old = std::getenv(n);
        // Kept apart from saved, because a variable set to an empty string and one not set at all
        // would both leave saved empty.
        had = old != nullptr;
        if (had) saved = old;
        if (value) setenv(n, value, 1);
        else unsetenv(n);
    }
    ~EnvGuard() {
        if (had) setenv(name.c_str(), saved.c_str(), 1);
        else unsetenv(name.c_str());
    }
};

TEST_F(KernelTest, ModuleLoaderFailures) {
    KrnFilterModule module;
    EXPECT_EQ(KrnLoadFilterModule("/nonexistent/libpxpsd.so", &module), RC_OPEN_FAILED);
    EXPECT_EQ(module.handle, nullptr);
    EXPECT_STRNE(KrnModuleError(), "");
    // A library without the entry points.
    std::string kernel = std::string(PXTEST_LIB_DIR) + "/libpxkernel.so";
    EXPECT_EQ(KrnLoadFilterModule(kernel.c_str(), &module), RC_BAD_FORMAT);
    EXPECT_EQ(module.handle, nullptr);
    EXPECT_EQ(KrnLoadFilterModule(nullptr, nullptr), RC_BAD_PARAMETER);
    {
        EnvGuard env("PXPSD_MODULE_DIR", "/nonexistent");
        EXPECT_EQ(KrnLoadFilterModule(nullptr, &module), RC_OPEN_FAILED);
    }
    KrnUnloadFilterModule(&module);  // nothing loaded: harmless
    KrnUnloadFilterModule(nullptr);
}

TEST_F(KernelTest, ModuleLoadsFromTheDirectoryAndNextToTheKernel) {
    // The null entry makes EnvGuard unset the variable, so the second pass tests the search
    // without it. The cast gives both entries the type const char*, which the braced list needs.
    for (const char* dir : {PXTEST_LIB_DIR, static_cast<const char*>(nullptr)}) {
        EnvGuard env("PXPSD_MODULE_DIR", dir);
        KrnFilterModule module;
        ASSERT_EQ(KrnLoadFilterModule(nullptr, &module), RC_SUCCESS) << KrnModuleError();
        EXPECT_NE(module.info, nullptr);
        EXPECT_NE(module.load, nullptr);
        EXPECT_NE(module.save, nullptr);
        EXPECT_EQ(module.dllMain(module.handle, 1, nullptr), 1);
        EXPECT_STREQ(KrnModuleError(), "");
        KrnUnloadFilterModule(&module);
        EXPECT_EQ(module.handle, nullptr);
    }
}

}  // namespace

#pragma once
// What the dialog tests share: a QApplication, settings in a temporary
// folder, no path to the user's own credential store, and a test Secret
// Service on demand.
#include "servers.h"

#include <QApplication>
#include <QSettings>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace brennic::testing {

inline QApplication& dialog_app()
{
    static int argc = 1;
    static char name[] = "test_dialogs";
    static char* argv[] = {name, nullptr};
    static QApplication* a = new QApplication(argc, argv);
    return *a;
}

struct SecretsFixture : ::testing::Test {
    TempFolder tmp;
    std::unique_ptr<QSettings> settings;
    std::unique_ptr<SecretStore> store;

    void SetUp() override
    {
        dialog_app();
        // Never the user's own credential store.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + tmp.path() + "/no-bus").c_str(), 1);
        settings = std::make_unique<QSettings>(QString::fromStdString(tmp.path() + "/settings.ini"),
                                               QSettings::IniFormat);
    }
    void TearDown() override
    {
        store.reset();
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    bool with_store()
    {
        store = std::make_unique<SecretStore>();
        return store->ok();
    }
    std::string settings_text()
    {
        settings->sync();
        return read_text(tmp.path() + "/settings.ini");
    }
};

}  // namespace brennic::testing

// In a SecretsFixture test: skips (outside CI) or fails (under CI) without a
// test Secret Service.
#define REQUIRE_STORE()                                                          \
    do {                                                                         \
        if (!with_store()) {                                                     \
            if (::brennic::testing::under_ci())                                  \
                FAIL() << "servicio de secretos de prueba: " << store->error();  \
            GTEST_SKIP() << "sin servicio de secretos: " << store->error();      \
        }                                                                        \
    } while (0)

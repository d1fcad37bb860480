/*
 * Exercises the keyring functions against a real secret service and against session buses where
 * none can answer. The first two tests create a SecretStore and pass it through REQUIRE_STORE
 * before any keyring call. The last two point DBUS_SESSION_BUS_ADDRESS into a temporary folder and
 * expect a get to give nothing and a set to give false. That variable is shared by the whole
 * process, so these tests cannot run in parallel threads.
 */
#include "publishing/keyring.h"

#include "servers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

using namespace brennic::publishing;
using namespace brennic::testing;

// Has to be a macro: FAIL and GTEST_SKIP return from the function they stand in, which must be the
// test body itself. Under CI a store that did not start is a failure, so the tests cannot drop out
// unnoticed; elsewhere they are skipped.
#define REQUIRE_STORE(store)                                                  \
    do {                                                                      \
        if (!(store).ok()) {                                                  \
            if (under_ci())                                                   \
                FAIL() << "servicio de secretos de prueba: " << (store).error(); \
            GTEST_SKIP() << "sin servicio de secretos: " << (store).error();  \
        }                                                                     \
    } while (0)

TEST(Keyring, RoundTripReplaceAndDelete)
{
    SecretStore store;
    REQUIRE_STORE(store);
    EXPECT_EQ(keyring_get("ana@sol.example"), std::nullopt);
    ASSERT_TRUE(keyring_set("ana@sol.example", SECRET_PASSWORD));
    EXPECT_EQ(keyring_get("ana@sol.example"), SECRET_PASSWORD);
    EXPECT_EQ(keyring_get("otra@sol.example"), std::nullopt);
    // A second set for the same account replaces the value; the non-ASCII text must come back byte
    // for byte.
    ASSERT_TRUE(keyring_set("ana@sol.example", std::string("ñ segunda €")));
    EXPECT_EQ(keyring_get("ana@sol.example"), "ñ segunda €");
    // An empty password counts as success but leaves nothing to read, so callers never get an
    // empty string back here.
    EXPECT_TRUE(keyring_set("ana@sol.example", std::string()));
    EXPECT_EQ(keyring_get("ana@sol.example"), std::nullopt);
    // Deleting an entry that is already gone still succeeds.
    EXPECT_TRUE(keyring_set("ana@sol.example", std::nullopt));
    EXPECT_TRUE(keyring_available());
}

TEST(Keyring, OtherServiceUnseen)
{
    SecretStore store;
    REQUIRE_STORE(store);
    // Same username under another service name: a lookup by username alone would find this one.
    ASSERT_TRUE(store.store_other("OtroPrograma", "ana@sol.example", "ajena"));
    EXPECT_EQ(keyring_get("ana@sol.example"), std::nullopt);
    ASSERT_TRUE(keyring_set("ana@sol.example", std::string("nuestra")));
    EXPECT_EQ(keyring_get("ana@sol.example"), "nuestra");
    ASSERT_TRUE(keyring_set("ana@sol.example", std::nullopt));
    // Deleting ours leaves theirs.
    const auto theirs = run("secret-tool lookup service OtroPrograma username ana@sol.example");
    ASSERT_TRUE(theirs);
    EXPECT_EQ(*theirs, "ajena");
}

TEST(Keyring, NoBus_NoneAndFalseAtOnce)
{
    TempFolder tmp;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + tmp.path() + "/no-bus").c_str(), 1);
    // One steady clock reading covers all three calls, so together they must give up within two
    // seconds, whatever happens to the wall clock.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(keyring_get("ana@sol.example"), std::nullopt);
    EXPECT_FALSE(keyring_set("ana@sol.example", std::string("x")));
    // Unlike deleting an absent entry with the service running, this reports false.
    EXPECT_FALSE(keyring_set("ana@sol.example", std::nullopt));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TEST(Keyring, BusWithoutSecretService_NoneAndFalse)
{
    TempFolder tmp;
    // A private bus that offers no secret service and cannot start one.
    write_text(tmp.path() + "/bus.conf",
               "<busconfig><type>session</type><listen>unix:path=" + tmp.path() +
                   "/bus</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                   "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>");
    // With --fork the command returns while the daemon keeps running, so the printed pid is what
    // the test needs to stop it.
    const auto pid = run("dbus-daemon --config-file='" + tmp.path() + "/bus.conf' --fork --print-pid");
    ASSERT_TRUE(pid);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + tmp.path() + "/bus").c_str(), 1);
    EXPECT_EQ(keyring_get("ana@sol.example"), std::nullopt);
    EXPECT_FALSE(keyring_set("ana@sol.example", std::string("x")));
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // atoi stops at the first non-digit, so output such as "4312\n" becomes a plain 4312 in the
    // command.
    run("kill " + std::to_string(std::atoi(pid->c_str())));
}

// No Qt header here: glib's headers use the identifier `signals`.
#include "publishing/keyring.h"

#include <gio/gio.h>
#include <libsecret/secret.h>


namespace brennic::publishing {

namespace {

const SecretSchema* schema()
{
    static const SecretSchema s = {
        "org.freedesktop.Secret.Generic",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &s;
}

// Reaches the store for one call and lets go of it afterwards, so nothing is
// kept between calls. The session bus connection is glib's shared one; it
// must not end the process when the bus goes away.
class Store {
public:
    Store()
    {
        GError* err = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
        g_clear_error(&err);
        if (!bus)
            return;
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        const bool closed = g_dbus_connection_is_closed(bus);
        g_object_unref(bus);
        if (closed)
            return;
        service_ = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
        g_clear_error(&err);
    }
    ~Store()
    {
        if (service_)
            g_object_unref(service_);
        secret_service_disconnect();
    }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    SecretService* service() const { return service_; }

private:
    SecretService* service_ = nullptr;
};

GHashTable* attributes(const std::string& key)
{
    GHashTable* a = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(a, const_cast<char*>("service"), const_cast<char*>(KEYRING_SERVICE.c_str()));
    g_hash_table_insert(a, const_cast<char*>("username"), const_cast<char*>(key.c_str()));
    return a;
}

}  // namespace

std::optional<std::string> keyring_get(const std::string& key)
{
    Store store;
    if (!store.service())
        return std::nullopt;
    GHashTable* attrs = attributes(key);
    GError* err = nullptr;
    SecretValue* value = secret_service_lookup_sync(store.service(), schema(), attrs, nullptr, &err);
    g_hash_table_unref(attrs);
    g_clear_error(&err);
    if (!value)
        return std::nullopt;
    gsize len = 0;
    const gchar* text = secret_value_get(value, &len);
    std::optional<std::string> out;
    if (text)
        out = std::string(text, len);
    secret_value_unref(value);
    return out;
}

bool keyring_set(const std::string& key, const std::optional<std::string>& value)
{
    Store store;
    if (!store.service())
        return false;
    GHashTable* attrs = attributes(key);
    GError* err = nullptr;
    if (value && !value->empty()) {
        SecretValue* v = secret_value_new(value->data(), static_cast<gssize>(value->size()), "text/plain");
        const std::string label = KEYRING_SERVICE + ": " + key;
        secret_service_store_sync(store.service(), schema(), attrs, SECRET_COLLECTION_DEFAULT, label.c_str(), v,
                                  nullptr, &err);
        secret_value_unref(v);
    } else {
        // Nothing to delete is fine: the entry is absent either way.
        secret_service_clear_sync(store.service(), schema(), attrs, nullptr, &err);
    }
    g_hash_table_unref(attrs);
    const bool ok = err == nullptr;
    g_clear_error(&err);
    return ok;
}

bool keyring_available()
{
    return true;
}

}  // namespace brennic::publishing

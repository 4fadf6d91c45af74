/*
 * Keeps named byte values in the desktop's secret service through libsecret's blocking calls. An
 * item carries one attribute, "name", and reading, writing and removing find it by that attribute
 * and the schema. The library reports failures as a GError that the caller owns, and describeError
 * turns it into text. A separate check, which stores nothing, tells whether the service has an
 * unlocked default collection for new items.
 */
#include <libsecret/secret.h>

#include <mutex>

#include "secret_store.h"

namespace os {
namespace {

// Takes the error's text and frees it.
std::string describeError(GError*& error) {
    std::string text = error && error->message ? error->message : "unknown secret service error";
    if (error) g_error_free(error);
    // Cleared through the reference, so that a later test in write does not free the error a
    // second time.
    error = nullptr;
    return text;
}

class LibsecretStore final : public SecretStore {
public:
    LibsecretStore(const std::string& schemaName, const std::string& labelPrefix)
        : schemaName_(schemaName), labelPrefix_(labelPrefix) {
        // The schema holds only this pointer, so schemaName_ must stay unchanged for as long as
        // schema_ is used.
        schema_.name = schemaName_.c_str();
        schema_.flags = SECRET_SCHEMA_NONE;
        schema_.attributes[0] = {"name", SECRET_SCHEMA_ATTRIBUTE_STRING};
        // An attribute with a null name ends the list.
        schema_.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    }

    ReadResult read(const std::string& name) override {
        ReadResult result;
        GError* error = nullptr;
        SecretValue* value =
            secret_password_lookup_binary_sync(&schema_, nullptr, &error, "name", name.c_str(), nullptr);
        if (error) {
            result.error = describeError(error);
            if (value) secret_value_unref(value);
            return result;
        }
        // Neither a value nor an error means that no item matched; a failure has already returned
        // above with its text in result.error.
        if (!value) {
            result.status = Status::NotFound;
            return result;
        }
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        // The bytes belong to the secret value, so they are copied before it is released. The
        // length comes with them because binary data may contain zero bytes.
        result.value.assign(reinterpret_cast<const uint8_t*>(bytes), reinterpret_cast<const uint8_t*>(bytes) + length);
        secret_value_unref(value);
        result.status = Status::Found;
        return result;
    }

    bool write(const std::string& name, const std::vector<uint8_t>& value, std::string* errorText) override {
        SecretValue* secret = secret_value_new(reinterpret_cast<const gchar*>(value.data()),
                                               static_cast<gssize>(value.size()), "application/octet-stream");
        GError* error = nullptr;
        // The label is what a keyring program shows to the user; lookups go by the "name"
        // attribute, so the prefix plays no part in finding an item.
        const std::string label = labelPrefix_ + name;
        const gboolean stored = secret_password_store_binary_sync(&schema_, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                                  secret, nullptr, &error, "name", name.c_str(),
                                                                  nullptr);
        secret_value_unref(secret);
        if (error || !stored) {
            if (errorText) *errorText = error ? describeError(error) : "the secret service did not store the item";
            // An error is still set here only when errorText is null, since describeError clears
            // the one it reports.
            if (error) g_error_free(error);
            return false;
        }
        return true;
    }

    bool remove(const std::string& name, std::string* errorText) override {
        GError* error = nullptr;
        // The returned flag is ignored because it is also false when nothing matched, so removing
        // a name that is not stored succeeds.
        secret_password_clear_sync(&schema_, nullptr, &error, "name", name.c_str(), nullptr);
        if (error) {
            if (errorText) *errorText = describeError(error);
            g_error_free(error);
            return false;
        }
        return true;
    }

private:
    std::string schemaName_;
    std::string labelPrefix_;
    SecretSchema schema_{};
};

}  // namespace

std::string secretServiceCannotKeep() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!service) return "it answered: " + describeError(error);
    // Only where the default alias leads does a new item go; asking never
    // prompts, where storing there would ask to make or unlock a keyring.
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    g_object_unref(service);
    if (error) return "it answered: " + describeError(error);
    // An alias that leads to no collection gives null without an error, so it needs its own test.
    if (!collection) return "it has no default collection";
    const bool locked = secret_collection_get_locked(collection);
    g_object_unref(collection);
    // An empty text means that the service can keep new items.
    return locked ? "its default collection is locked" : "";
}

std::unique_ptr<SecretStore> makeLibsecretStore(const std::string& schemaName, const std::string& labelPrefix) {
    return std::make_unique<LibsecretStore>(schemaName, labelPrefix);
}

}  // namespace os

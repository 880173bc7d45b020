// The credential vault on the freedesktop Secret Service, through libsecret.

#include <string_view>

#include <libsecret/secret.h>

#include "platform/credential_vault.h"
#include "util/handle.h"

namespace tv::platform {

namespace {

// Every item that is written or looked up carries this value in its "type" attribute.
constexpr const char* kGenericType = "generic";

// Matching ignores the schema name, so that entries written by any program
// with the same attributes are found.
const SecretSchema* credential_schema() {
  // Function-local static, so one schema lives for the whole program; the attribute list ends at
  // the entry with a null name.
  static const SecretSchema schema = {
      "gg.thornvale.GenericCredential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"type", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &schema;
}

// Drops one reference to each item, then frees the list itself.
void free_items(GList* l) { g_list_free_full(l, g_object_unref); }

using ErrorPtr = CHandle<GError, g_error_free>;
using Attributes = CHandle<GHashTable, g_hash_table_unref>;
using ServicePtr = CHandle<SecretService, g_object_unref>;
using ItemList = CHandle<GList, free_items>;
using ValuePtr = CHandle<SecretValue, secret_value_unref>;

// Takes ownership of the GError; a null one yields a generic message.
std::unexpected<Error> gerror_failure(GError* raw) {
  ErrorPtr e(raw);
  return fail(e ? std::string(e->message) : std::string("the Secret Service failed"));
}

// Keys and values are borrowed: the strings must outlive the table.
Attributes lookup_attributes(const std::string& target) {
  // The table has no destroy functions, so unreffing it frees none of the borrowed keys or values.
  Attributes a(g_hash_table_new(g_str_hash, g_str_equal));
  // The cast only fits the gpointer parameter; the table never writes through it.
  g_hash_table_insert(a.get(), const_cast<char*>("target"), const_cast<char*>(target.c_str()));
  g_hash_table_insert(a.get(), const_cast<char*>("type"), const_cast<char*>(kGenericType));
  return a;
}

std::string attribute(GHashTable* attrs, const char* key) {
  // A missing attribute reads as the empty string, so it compares equal to an empty user or
  // service.
  auto* v = static_cast<const char*>(g_hash_table_lookup(attrs, key));
  return v ? std::string(v) : std::string();
}

Result<ServicePtr> connect() {
  GError* err = nullptr;
  // Opens a session with the service so that secret values can be transferred; the call blocks
  // until connected.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
  if (!service) return gerror_failure(err);
  return ServicePtr(service);
}

Result<ItemList> search(SecretService* service, const std::string& target, int flags) {
  Attributes attrs = lookup_attributes(target);
  GError* err = nullptr;
  GList* items = secret_service_search_sync(service, credential_schema(), attrs.get(),
                                            static_cast<SecretSearchFlags>(flags), nullptr, &err);
  // On failure, any partial list is freed before the error is reported.
  if (err) {
    g_list_free_full(items, g_object_unref);
    return gerror_failure(err);
  }
  // A null list means nothing matched, and it is not an error.
  return ItemList(items);
}

class SecretServiceVault final : public CredentialVault {
 public:
  Result<std::optional<GenericCredential>> read(std::string_view target_name) override {
    std::string target(target_name);
    TV_ASSIGN(ServicePtr service, connect());
    // Asks the service to unlock matching items and load their secrets; without SECRET_SEARCH_ALL
    // only the first item is used.
    TV_ASSIGN(ItemList items, search(service.get(), target, SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS));
    // An absent target gives an empty optional, not an error.
    if (!items) return std::optional<GenericCredential>();
    SecretItem* item = SECRET_ITEM(items->data);

    ValuePtr value(secret_item_get_secret(item));
    if (!value) return fail("the credential's secret could not be loaded (the keyring is locked)");
    gsize len = 0;
    // The data is copied by its length below, so it need not end in NUL.
    const gchar* data = secret_value_get(value.get(), &len);

    GenericCredential c;
    c.target_name = target;
    c.secret.assign(reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + len);
    Attributes attrs(secret_item_get_attributes(item));
    c.user_name = attribute(attrs.get(), "user");
    c.service = attribute(attrs.get(), "service");
    // The label is a new string and is freed with g_free.
    CHandle<gchar, g_free> label(secret_item_get_label(item));
    c.comment = label ? label.get() : "";
    std::string_view path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
    // Items whose object path lies in the session collection read as Session; every other item,
    // including those in the default collection, reads as Enterprise.
    c.persistence = path.starts_with("/org/freedesktop/secrets/collection/session/")
                        ? CredentialPersistence::Session
                        : CredentialPersistence::Enterprise;
    return c;
  }

  Result<void> remove(std::string_view target_name) override {
    std::string target(target_name);
    TV_ASSIGN(ServicePtr service, connect());
    Attributes attrs = lookup_attributes(target);
    GError* err = nullptr;
    // Clears every item with this target, whatever its user or service.
    gboolean removed = secret_service_clear_sync(service.get(), credential_schema(), attrs.get(), nullptr, &err);
    if (err) return gerror_failure(err);
    // A call that removed nothing and raised no error means the target had no item, which is
    // reported as a failure.
    if (!removed) return fail("element not found");
    return {};
  }

 private:
  Result<void> store(const GenericCredential& c) override {
    TV_ASSIGN(ServicePtr service, connect());
    // All four attributes are borrowed from c, which outlives this call.
    Attributes attrs(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(attrs.get(), const_cast<char*>("target"), const_cast<char*>(c.target_name.c_str()));
    g_hash_table_insert(attrs.get(), const_cast<char*>("type"), const_cast<char*>(kGenericType));
    g_hash_table_insert(attrs.get(), const_cast<char*>("user"), const_cast<char*>(c.user_name.c_str()));
    g_hash_table_insert(attrs.get(), const_cast<char*>("service"), const_cast<char*>(c.service.c_str()));

    static const char kEmpty[] = "";
    // An empty vector may give a null data(), so kEmpty supplies a valid pointer with length 0.
    const gchar* bytes = c.secret.empty() ? kEmpty : reinterpret_cast<const gchar*>(c.secret.data());
    ValuePtr value(secret_value_new(bytes, static_cast<gssize>(c.secret.size()), "application/octet-stream"));
    const char* collection =
        c.persistence == CredentialPersistence::Session ? SECRET_COLLECTION_SESSION : SECRET_COLLECTION_DEFAULT;
    // Without a comment, the target name becomes the label.
    const std::string& label = c.comment.empty() ? c.target_name : c.comment;

    // The service replaces an item whose attributes are all the same.
    GError* err = nullptr;
    if (!secret_service_store_sync(service.get(), credential_schema(), attrs.get(), collection, label.c_str(),
                                   value.get(), nullptr, &err))
      return gerror_failure(err);

    // An entry is keyed by its target alone: drop older items for the same
    // target that were stored under another user or service.
    TV_ASSIGN(ItemList items, search(service.get(), c.target_name, SECRET_SEARCH_ALL));
    // The search returns every item for the target, including the one just stored, which the check
    // below keeps.
    for (GList* l = items.get(); l; l = l->next) {
      SecretItem* item = SECRET_ITEM(l->data);
      Attributes have(secret_item_get_attributes(item));
      // For example, if "t" was stored earlier for user "b" and now for "a", the "b" item is
      // deleted and the "a" item is kept.
      if (attribute(have.get(), "user") == c.user_name && attribute(have.get(), "service") == c.service) continue;
      GError* del_err = nullptr;
      // The first failed deletion ends the loop, and the new item stays stored.
      if (!secret_item_delete_sync(item, nullptr, &del_err)) return gerror_failure(del_err);
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<CredentialVault> secret_service_vault() {
  // A function-local static, so every caller shares one vault, created on the first call.
  static const std::shared_ptr<CredentialVault> vault = std::make_shared<SecretServiceVault>();
  return vault;
}

std::shared_ptr<CredentialVault> system_credential_vault() { return secret_service_vault(); }

}  // namespace tv::platform

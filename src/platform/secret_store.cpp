#include "platform/secret_store.h"

#include <libsecret/secret.h>

#include <atomic>
#include <functional>
#include <memory>

namespace platform::secrets {
namespace {

// Single secrets carry the schema name (as "xdg:schema"), the scope and the secret's name.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.quillane-plen.Secret",
      SECRET_SCHEMA_NONE,
      {
          {"scope", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"name", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Documents have a schema of their own, so that clearing every single secret of a scope never
// touches the scope's document.
const SecretSchema* document_schema() {
  static const SecretSchema s = {
      "com.quillane-plen.SecretDocument",
      SECRET_SCHEMA_NONE,
      {
          {"scope", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// After a time-out the call is cancelled; when even the cancellation is not answered within
// this grace period the call is abandoned and its late completion is ignored.
constexpr guint kGraceMs = 1000;

// One pending asynchronous call. Shared between the caller and the completion callback:
// whichever lets go last frees it, so an abandoned call that completes later is harmless.
struct Pending {
  std::atomic<int> refs{2};
  GAsyncResult* result = nullptr;
  bool done = false;

  static void unref(Pending* p) {
    if (p->refs.fetch_sub(1) == 1) {
      if (p->result) g_object_unref(p->result);
      delete p;
    }
  }
  static void on_ready(GObject*, GAsyncResult* res, gpointer data) {
    auto* p = static_cast<Pending*>(data);
    p->result = G_ASYNC_RESULT(g_object_ref(res));
    p->done = true;
    unref(p);
  }
};

gboolean set_flag(gpointer data) {
  *static_cast<bool*>(data) = true;
  return G_SOURCE_REMOVE;
}

struct Outcome {
  GAsyncResult* result = nullptr;  // owned by the Pending; valid until finish() returns
  bool timed_out = false;
};

// Errors that mean nothing answers on the bus. A cancellation seen here is never ours (ours
// end as time-outs): GLib reports it to every caller of an abandoned bus connection attempt.
bool is_unavailable(const GError* e) {
  if (e->domain == G_IO_ERROR) return true;
  if (e->domain == G_DBUS_ERROR) {
    return e->code == G_DBUS_ERROR_SERVICE_UNKNOWN || e->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
           e->code == G_DBUS_ERROR_SPAWN_FAILED || e->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED ||
           e->code == G_DBUS_ERROR_SPAWN_CHILD_EXITED || e->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND ||
           e->code == G_DBUS_ERROR_NO_SERVER || e->code == G_DBUS_ERROR_DISCONNECTED ||
           e->code == G_DBUS_ERROR_FILE_NOT_FOUND;
  }
  return false;
}

std::string seconds_text(std::chrono::milliseconds t) {
  auto ms = t.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

Err timeout_error(std::chrono::milliseconds timeout) {
  return Err{"The Secret Service (credential store) did not answer within " +
             seconds_text(timeout) + "; the keyring may be locked"};
}

// Turns a GError from libsecret into an error text. libsecret's messages never carry the
// secret itself.
Err to_error(GError* e) {
  std::string msg = e && e->message ? e->message : "unknown error";
  bool unavailable = e && is_unavailable(e);
  if (e) g_error_free(e);
  if (unavailable) return Err{std::string(kUnavailable) + ": " + msg};
  return Err{"The Secret Service (credential store) failed: " + msg};
}

// Starts one asynchronous call on a private main context and runs that context until the call
// completes, the time-out cancels it, or the grace period abandons it. `finish` runs while the
// result is still alive and returns the call's outcome.
template <class T>
Result<T> run_call(std::chrono::milliseconds timeout,
                   const std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>& start,
                   const std::function<Result<T>(GAsyncResult*)>& finish) {
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  GCancellable* cancel = g_cancellable_new();
  auto* pending = new Pending();
  start(cancel, &Pending::on_ready, pending);

  bool expired = false;
  GSource* timer = g_timeout_source_new(static_cast<guint>(timeout.count()));
  g_source_set_callback(timer, set_flag, &expired, nullptr);
  g_source_attach(timer, ctx);
  while (!pending->done && !expired) g_main_context_iteration(ctx, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);

  bool timed_out = !pending->done;
  if (timed_out) {
    g_cancellable_cancel(cancel);
    bool grace_over = false;
    GSource* grace = g_timeout_source_new(kGraceMs);
    g_source_set_callback(grace, set_flag, &grace_over, nullptr);
    g_source_attach(grace, ctx);
    while (!pending->done && !grace_over) g_main_context_iteration(ctx, TRUE);
    g_source_destroy(grace);
    g_source_unref(grace);
  }

  std::optional<Result<T>> out;
  if (pending->done && !timed_out) out.emplace(finish(pending->result));
  // A call that completed only after its cancellation is reported as the time-out, and its
  // result (if any) is still released by finish.
  if (pending->done && timed_out) (void)finish(pending->result);
  // Dropping the result releases the objects the call made; they post their clean-up
  // (signal unsubscription notices) to this context, so run it until idle.
  bool completed = pending->done;
  Pending::unref(pending);
  g_object_unref(cancel);
  for (int i = 0; completed && i < 1000 && g_main_context_iteration(ctx, FALSE); ++i) {
  }
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
  if (!out) return timeout_error(timeout);
  return std::move(*out);
}

// The session bus connection, made (or found made) within the time-out. A bus whose socket
// takes the connection but never answers counts as no Secret Service at all, as a missing bus
// does, so the caller falls back the same way; a keyring that is there but slow or locked is
// told apart by the libsecret call that follows.
Status reach_bus(std::chrono::milliseconds timeout) {
  auto reached = run_call<bool>(
      timeout,
      [](GCancellable* c, GAsyncReadyCallback cb, gpointer data) { g_bus_get(G_BUS_TYPE_SESSION, c, cb, data); },
      [](GAsyncResult* res) -> Result<bool> {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_finish(res, &error);
        if (!bus) return to_error(error);
        g_object_unref(bus);
        return true;
      });
  if (reached) return {};
  if (reached.error() == timeout_error(timeout).text) {
    return Err{std::string(kUnavailable) + ": the session bus did not answer within " + seconds_text(timeout)};
  }
  return Err{reached.error()};
}

// One libsecret call as run_call makes it, once the session bus has answered.
template <class T>
Result<T> run(std::chrono::milliseconds timeout,
              const std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>& start,
              const std::function<Result<T>(GAsyncResult*)>& finish) {
  if (Status bus = reach_bus(timeout); !bus) return Err{bus.error()};
  return run_call<T>(timeout, start, finish);
}

// The table points into scope and name, which must outlive it.
GHashTable* attributes_for(const std::string& scope, const std::string* name) {
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("scope"), const_cast<char*>(scope.c_str()));
  if (name) g_hash_table_insert(attrs, const_cast<char*>("name"), const_cast<char*>(name->c_str()));
  return attrs;
}

// Searches the scope's items of the schema (all of them, or the one with `name`) with their
// secrets, by name (a document's name is the empty text).
Result<std::map<std::string, std::string>> search(const SecretSchema* of, const std::string& scope,
                                                  const std::string* name, std::chrono::milliseconds timeout) {
  GHashTable* attrs = attributes_for(scope, name);
  auto result = run<std::map<std::string, std::string>>(
      timeout,
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                                    SECRET_SEARCH_LOAD_SECRETS);
        secret_service_search(nullptr, of, attrs, flags, c, cb, data);
      },
      [of](GAsyncResult* res) -> Result<std::map<std::string, std::string>> {
        GError* error = nullptr;
        GList* items = secret_service_search_finish(nullptr, res, &error);
        if (error) return to_error(error);
        std::map<std::string, std::string> found;
        for (GList* l = items; l; l = l->next) {
          auto* item = SECRET_ITEM(l->data);
          GHashTable* item_attrs = secret_item_get_attributes(item);
          const char* item_name =
              item_attrs ? static_cast<const char*>(g_hash_table_lookup(item_attrs, "name")) : nullptr;
          if (of == document_schema()) item_name = "";
          SecretValue* value = secret_item_get_secret(item);
          if (item_name && value) {
            gsize len = 0;
            const gchar* bytes = secret_value_get(value, &len);
            found.emplace(item_name, std::string(bytes, len));
          }
          if (value) secret_value_unref(value);
          if (item_attrs) g_hash_table_unref(item_attrs);
        }
        g_list_free_full(items, g_object_unref);
        return found;
      });
  g_hash_table_unref(attrs);
  return result;
}

// Stores secret as the item with these attributes of the schema, replacing any earlier one.
Status store_item(const SecretSchema* of, GHashTable* attrs, const std::string& label, std::string_view secret,
                  std::chrono::milliseconds timeout) {
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  auto result = run<bool>(
      timeout,
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        secret_password_storev_binary(of, attrs, SECRET_COLLECTION_DEFAULT, label.c_str(), value, c, cb, data);
      },
      [](GAsyncResult* res) -> Result<bool> {
        GError* error = nullptr;
        if (!secret_password_store_finish(res, &error)) return to_error(error);
        return true;
      });
  secret_value_unref(value);
  if (!result) return Err{result.error()};
  return {};
}

// Deletes every item of the schema with these attributes; none is not an error.
Status clear_items(const SecretSchema* of, GHashTable* attrs, std::chrono::milliseconds timeout) {
  auto result = run<bool>(
      timeout,
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) { secret_password_clearv(of, attrs, c, cb, data); },
      [](GAsyncResult* res) -> Result<bool> {
        GError* error = nullptr;
        // False without an error means there was nothing to delete.
        if (!secret_password_clear_finish(res, &error) && error) return to_error(error);
        return true;
      });
  if (!result) return Err{result.error()};
  return {};
}

// Deletes every item of the schema in the scope.
Status clear_scope(const SecretSchema* of, std::string_view scope, std::chrono::milliseconds timeout) {
  std::string space(scope);
  GHashTable* attrs = attributes_for(space, nullptr);
  Status st = clear_items(of, attrs, timeout);
  g_hash_table_unref(attrs);
  return st;
}

}  // namespace

bool is_unavailable(std::string_view error) { return error.substr(0, kUnavailable.size()) == kUnavailable; }

Status store(std::string_view scope, std::string_view name, std::string_view secret,
             std::chrono::milliseconds timeout) {
  std::string space(scope), key(name);
  GHashTable* attrs = attributes_for(space, &key);
  Status st = store_item(schema(), attrs, "Quillane Plen: " + key, secret, timeout);
  g_hash_table_unref(attrs);
  return st;
}

Result<std::optional<std::string>> read(std::string_view scope, std::string_view name,
                                        std::chrono::milliseconds timeout) {
  std::string space(scope), key(name);
  auto found = search(schema(), space, &key, timeout);
  if (!found) return Err{found.error()};
  auto it = found.value().find(key);
  if (it == found.value().end()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(it->second));
}

Status remove(std::string_view scope, std::string_view name, std::chrono::milliseconds timeout) {
  std::string space(scope), key(name);
  GHashTable* attrs = attributes_for(space, &key);
  Status st = clear_items(schema(), attrs, timeout);
  g_hash_table_unref(attrs);
  return st;
}

Status remove_all(std::string_view scope, std::chrono::milliseconds timeout) {
  return clear_scope(schema(), scope, timeout);
}

Status store_document(std::string_view scope, std::string_view text, std::chrono::milliseconds timeout) {
  std::string space(scope);
  GHashTable* attrs = attributes_for(space, nullptr);
  Status st = store_item(document_schema(), attrs, "Quillane Plen secrets", text, timeout);
  g_hash_table_unref(attrs);
  return st;
}

Result<std::optional<std::string>> read_document(std::string_view scope, std::chrono::milliseconds timeout) {
  auto found = search(document_schema(), std::string(scope), nullptr, timeout);
  if (!found) return Err{found.error()};
  auto it = found.value().find("");
  if (it == found.value().end()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(it->second));
}

Status remove_document(std::string_view scope, std::chrono::milliseconds timeout) {
  return clear_scope(document_schema(), scope, timeout);
}

Result<std::map<std::string, std::string>> read_all(std::string_view scope,
                                                    std::chrono::milliseconds timeout) {
  return search(schema(), std::string(scope), nullptr, timeout);
}

}  // namespace platform::secrets

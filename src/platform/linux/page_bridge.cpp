#include "platform/linux/page_bridge.h"

#include <atomic>
#include <memory>

#include "common/text.h"

namespace qm::platform::linux_gtk {
namespace {

constexpr const char* kHandler = "qm";

// One pending answer to a page; answered once, on the main thread.
struct PendingReply {
  WebShell& shell;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::atomic<bool> done{false};

  PendingReply(WebShell& s, WebKitScriptMessageReply* r, JSCContext* c) : shell(s), reply(r), context(c) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  ~PendingReply() {
    // Dropped without an answer: the page's promise must not hang.
    const bool answer = !done.exchange(true);
    auto finish = [r = reply, c = context, answer] {
      if (answer) webkit_script_message_reply_return_error_message(r, "The command was dropped without an answer");
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    };
    if (shell.on_main_thread())
      finish();
    else
      shell.post(finish);
  }

  void send(const CommandResult& r) {
    if (r.ok()) {
      const std::string text = page_json(r.value());
      JSCValue* v = jsc_value_new_from_json(context, text.c_str());
      if (v) {
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
      } else {
        webkit_script_message_reply_return_error_message(reply, "The answer could not be converted");
      }
    } else {
      // WebKit turns a text that is not UTF-8 into no message, and no message into a success.
      webkit_script_message_reply_return_error_message(reply, lossy_utf8(r.error().text()).c_str());
    }
  }
};

}  // namespace

void open_bridge(WebKitUserContentManager* content, GCallback on_message, gpointer user) {
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler, nullptr);
  const std::string signal = std::string("script-message-with-reply-received::") + kHandler;
  g_signal_connect(content, signal.c_str(), on_message, user);
}

PageMessage read_page_message(JSCValue* value) {
  PageMessage m;
  m.is_object = jsc_value_is_object(value);
  if (!m.is_object) return m;
  // The name as JSON.stringify writes it: whole, with a NUL or an unpaired surrogate as an escape
  // (its conversion to UTF-8 would end or cut the name there). Such a name is refused later.
  JSCValue* cmd = jsc_value_object_get_property(value, "cmd");
  if (jsc_value_is_string(cmd)) {
    if (char* json = jsc_value_to_json(cmd, 0)) {
      m.cmd_json = json;
      g_free(json);
    }
  }
  g_object_unref(cmd);
  if (!m.cmd_json) return m;
  JSCValue* args = jsc_value_object_get_property(value, "args");
  m.has_args = !jsc_value_is_undefined(args) && !jsc_value_is_null(args);
  if (m.has_args) {
    if (char* json = jsc_value_to_json(args, 0)) {
      m.args_json = json;
      g_free(json);
    }
  }
  g_object_unref(args);
  return m;
}

CommandReply make_page_reply(WebShell& shell, JSCValue* message, WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>(shell, webkit_script_message_reply_ref(reply),
                                                JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))));
  return [&shell, pending = std::move(pending)](CommandResult r) mutable {
    if (pending->done.exchange(true)) return;
    shell.post([pending = std::move(pending), r = std::move(r)]() mutable {
      pending->send(r);
      pending.reset();
    });
  };
}

std::string page_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string event_script(const std::string& name, const std::string& payload_json) {
  // Both as JSON strings, all ASCII: valid JavaScript string literals, whatever they hold.
  const auto literal = [](const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  };
  return "window.__QM__ && window.__QM__.dispatch(" + literal(name) + ", JSON.parse(" + literal(payload_json) + "));";
}

void deliver_event(WebKitWebView* view, const std::string& name, const std::string& payload_json) {
  // The event goes in the script's text, and no callback is given: an asynchronous function call
  // with arguments makes values of its arguments and its result in both processes, and at the level
  // meter's 25 events a second the web process's collections of them cost it a third more CPU.
  const std::string script = event_script(name, payload_json);
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

}  // namespace qm::platform::linux_gtk

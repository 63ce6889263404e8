// The WebKit side of the command bridge: the pages post {cmd, args} to
// window.webkit.messageHandlers.qm and get a promise of the answer; events reach them through
// window.__QM__.dispatch(name, payload). Main thread only, except the replies.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "platform/bridge_message.h"
#include "platform/web_shell.h"

namespace qm::platform::linux_gtk {

// Opens the channel on the content manager; each message goes to
// on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer user).
void open_bridge(WebKitUserContentManager* content, GCallback on_message, gpointer user);

// The members of a posted value, for parse_page_message.
PageMessage read_page_message(JSCValue* value);

// The answer to one posted message: called once from any thread, it is sent on the shell's main
// thread; dropped without a call, it refuses the message so that the page's promise never hangs.
CommandReply make_page_reply(WebShell& shell, JSCValue* message, WebKitScriptMessageReply* reply);

// JSON as the pages get it (invalid UTF-8 replaced).
std::string page_json(const nlohmann::json& value);

// The script that hands an event to a page: window.__QM__.dispatch(name, the parsed payload).
std::string event_script(const std::string& name, const std::string& payload_json);

// Hands an event to the page of a view.
void deliver_event(WebKitWebView* view, const std::string& name, const std::string& payload_json);

}  // namespace qm::platform::linux_gtk

// One run of the program's settings store on the Linux key store, for the tests that take the
// Secret Service away between runs:
//   key_store_run CONFIG_BASE PURPOSE SETTINGS sign-in TOKEN    signs in
//   key_store_run CONFIG_BASE PURPOSE SETTINGS set-hotkey KEYS  changes a setting
//   key_store_run CONFIG_BASE PURPOSE SETTINGS check TOKEN      prints "token: same", "none" or "other"
// Log lines go to standard output; the token itself is never printed.
#include <cstdio>
#include <string>

#include "platform/key_store.h"
#include "platform/linux/key_store_linux.h"
#include "store/settings.h"

using namespace qm;

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: key_store_run CONFIG_BASE PURPOSE SETTINGS OP VALUE\n");
    return 2;
  }
  platform::linux_backend::KeyStoreOptions opt;
  opt.config_base = argv[1];
  opt.purpose = argv[2];
  platform::set_key_store(platform::linux_backend::make_key_store(opt));
  const std::filesystem::path settings = argv[3];
  const std::string op = argv[4];
  const std::string value = argv[5];

  Status st;
  if (op == "sign-in") {
    st = store::update_settings(settings, [&](store::AppSettings& s) {
      s.desktop_token = value;
      s.user_name = "Dana";
    });
  } else if (op == "set-hotkey") {
    st = store::update_settings(settings, [&](store::AppSettings& s) { s.hotkey = value; });
  } else if (op == "check") {
    auto s = store::load_settings(settings);
    if (!s) {
      std::printf("load failed: %s\n", s.error().text().c_str());
      return 1;
    }
    std::printf("token: %s\nhotkey: %s\n",
                !s->desktop_token            ? "none"
                : *s->desktop_token == value ? "same"
                                             : "other",
                s->hotkey.c_str());
    return 0;
  } else {
    return 2;
  }
  std::printf("%s%s\n", st ? "saved" : "failed: ", st ? "" : st.error().text().c_str());
  std::fflush(stdout);
  platform::set_key_store(nullptr);
  return st ? 0 : 1;
}

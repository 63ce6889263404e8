// Answers page requests from the embedded asset map: the fallback chain, the content type and the
// page's own security policy of the asset actually served.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "context/asset_map.h"
#include "context/csp.h"
#include "platform/web_shell.h"

namespace qm::context {

class AssetServer final : public platform::AssetSource {
 public:
  AssetServer(const EmbeddedAssetMap& map, std::string_view csp);

  std::optional<platform::AssetResponse> serve(std::string_view path) const override;

 private:
  const EmbeddedAssetMap& map_;
  std::optional<Csp> policy_;  // none: pages are served without a policy
};

std::string content_type_for(std::string_view path);

}  // namespace qm::context

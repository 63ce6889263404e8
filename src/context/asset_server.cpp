/*
 * Serves embedded pages by mapping a request to candidate asset paths and returning the first that
 * decodes, with a content type from its extension and, for HTML, a security policy built for that
 * response. The parsed policy is kept as a template and copied for each HTML response, so nonces
 * never pile up across requests.
 */
#include "context/asset_server.h"

#include "common/log.h"

namespace qm::context {

AssetServer::AssetServer(const EmbeddedAssetMap& map, std::string_view csp) : map_(map) {
  // An empty policy text leaves policy_ empty, and HTML is then served with no policy at all.
  if (!csp.empty()) policy_ = Csp::parse(csp);
}

std::string content_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},        {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".css", "text/css"},
      {".json", "application/json"}, {".png", "image/png"},
      {".svg", "image/svg+xml"},     {".ico", "image/vnd.microsoft.icon"},
      {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},       {".gif", "image/gif"},
      {".woff2", "font/woff2"},      {".woff", "font/woff"},
      {".ttf", "font/ttf"},          {".otf", "font/otf"},
      {".txt", "text/plain"},        {".wasm", "application/wasm"},
      {".map", "application/json"},
  };
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // Only a dot after the last slash counts as an extension: "/a.b/file" has none and gets
  // application/octet-stream. Matching is case-sensitive, so ".JS" is not found.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const std::string_view ext = path.substr(dot);
    for (const auto& [e, type] : kTypes)
      if (e == ext) return std::string(type);
  }
  return "application/octet-stream";
}

std::optional<platform::AssetResponse> AssetServer::serve(std::string_view request) const {
  // A stored entry that does not decode counts as missing and takes the next fallback.
  std::string_view p = request;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  const std::string base = p.empty() ? std::string("/index.html") : "/" + std::string(p);
  // A folder's own index: "/sub" and "/sub/" both give "/sub/index.html".
  const std::string index = base.ends_with('/') ? base + "index.html" : base + "/index.html";
  std::string path;
  std::optional<std::string> body;
  // For "/about" the tries are "/about", "/about.html", then "/about/index.html"; the content type
  // follows whichever one decodes.
  for (const std::string& candidate : {base, base + ".html", index}) {
    if ((body = map_.get(candidate))) {
      path = candidate;
      break;
    }
  }
  // Any unmatched route gets the root page, so client-side routes still load; only a missing or
  // undecodable root page gives nothing.
  if (!body) {
    log::debug(log::kLib, "Asset {} not found; falling back to index.html", log::esc(request));
    path = "/index.html";
    body = map_.get(path);
    if (!body) return std::nullopt;
  }

  platform::AssetResponse r;
  r.content_type = content_type_for(path);
  if (std::string_view(path).ends_with(".html") && policy_) {
    Csp policy = *policy_;
    // Hashes come from the path actually served, so a fallback carries the root page's inline
    // script hashes; styles get nonces only.
    apply_csp_pass(policy, *body, "script-src", kScriptNoncePlaceholder, map_.script_hashes(path));
    apply_csp_pass(policy, *body, "style-src", kStyleNoncePlaceholder, {});
    r.csp = policy.str();
  }
  r.body = std::move(*body);
  return r;
}

}  // namespace qm::context

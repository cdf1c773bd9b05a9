/*
 * Serves a local modpack backend: a JSON manifest listing mods, packs and config files, plus the
 * files themselves under content-derived names, through a token-checked prefix and an unchecked
 * mirror prefix. The constructor builds the manifest from the options and stores each file's bytes
 * in shared state. It then registers handlers that capture that state, so later calls such as
 * add_file, remove_file, replace_content or set_manifest change what running handlers answer.
 * Failures are scripted as queues of statuses, each consumed by one request, where 0 means a body
 * cut short. Files can also be streamed in chunks with pauses, and every state access takes the
 * state mutex.
 */
#include "fakeworld/backend_mods.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "core/digest.hpp"

namespace fakeworld {

namespace {

// With `any` set, any header of "Bearer " followed by at least one character passes; otherwise the
// header must equal "Bearer " plus the configured token exactly.
bool token_ok(const httplib::Request& req, const std::string& token, bool any) {
  const std::string value = req.get_header_value("Authorization");
  if (any) return value.starts_with("Bearer ") && value.size() > 7;
  return value == "Bearer " + token;
}

// Takes the first queued failure of a list, if any.
std::optional<int> next_failure(std::vector<int>& queue) {
  if (queue.empty()) return std::nullopt;
  int status = queue.front();
  // Erasing the front makes each queued status answer exactly one request, in queue order; an
  // empty queue means normal service.
  queue.erase(queue.begin());
  return status;
}

// Sends the head announcing the whole body, half of it, then closes. (An
// empty body is announced as one byte, so that it is still cut.)
void cut_short(httplib::Response& res, std::string body) {
  // The shared pointer keeps the body alive for the provider, which runs after this returns. For a
  // 10-byte body, 10 is announced and half is 5, so bytes 0–4 are written and the call at offset 5
  // returns false. For an empty body, 1 is announced, half is 0, and the first call returns false.
  auto shared = std::make_shared<const std::string>(std::move(body));
  std::size_t half = shared->size() / 2;
  res.set_content_provider(std::max<std::size_t>(shared->size(), 1), "application/octet-stream",
                           [shared, half](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                             if (offset >= half) return false;
                             return sink.write(shared->data() + offset, half - offset);
                           });
}

std::string display_name(const PackFile& file) {
  // A file with no dir or dir "mods" gets ".jar", any other dir ".zip"; "faithful" in
  // "resourcepacks" becomes "faithful.zip".
  std::string_view ext = (!file.dir || *file.dir == "mods") ? ".jar" : ".zip";
  return fmt::format("{}{}", file.id, ext);
}

}  // namespace

ModsBackendOptions demo_mods_options() {
  ModsBackendOptions o;
  o.files = {
      {"fabric-api", "PK\x03\x04 fabric api of the local world", std::nullopt, std::nullopt, false},
      {"customskinloader", "PK\x03\x04 skin loader of the local world", std::nullopt, std::nullopt, false},
      {"complementary", "PK\x03\x04 shader pack of the local world", "shaderpacks", "medium", true},
      {"faithful", "PK\x03\x04 resource pack of the local world", "resourcepacks", std::nullopt, true},
  };
  o.configs = {{"config/quarvelin-server.properties", "serverName=Quarvelin\nshowCoordinates=true\n", "merge",
                std::nullopt}};
  return o;
}

// The first 12 hex digits of the content's SHA-256 prefix the display name, so different content
// yields a different served name, e.g. "<12 hex>-fabric-api.jar".
std::string ModsBackend::served_name(const PackFile& file) {
  return fmt::format("{}-{}", core::sha256_hex(file.content).substr(0, 12), display_name(file));
}

// The version is fixed at "1.0.0"; sha256 and sizeBytes come from the content, and path is the
// files prefix plus the served name.
nlohmann::json ModsBackend::entry_json(const PackFile& file) {
  nlohmann::json e = {
      {"id", file.id},
      {"filename", display_name(file)},
      {"version", "1.0.0"},
      {"sha256", core::sha256_hex(file.content)},
      {"sizeBytes", file.content.size()},
      {"path", std::string(kFilesPrefix) + served_name(file)},
  };
  if (file.dir) e["dir"] = *file.dir;
  if (file.min_preset) e["minPreset"] = *file.min_preset;
  return e;
}

ModsBackend::ModsBackend(World& world, ModsBackendOptions options) : options_(std::move(options)) {
  state_->manifest = {{"modpackVersion", options_.modpack_version},
                      {"mods", nlohmann::json::array()},
                      {"configs", nlohmann::json::array()},
                      {"packs", nlohmann::json::array()}};
  for (const auto& file : options_.files) add_file(file);
  for (const auto& config : options_.configs) {
    // Config bytes are served as "<12 hex>-config"; the entry keeps the install path separately
    // from servedPath.
    std::string name = serve(fmt::format("{}-config", core::sha256_hex(config.content).substr(0, 12)), config.content);
    nlohmann::json e = {{"path", config.path},
                        {"sha256", core::sha256_hex(config.content)},
                        {"sizeBytes", config.content.size()},
                        {"servedPath", std::string(kFilesPrefix) + name},
                        {"mode", config.mode}};
    if (config.keys) e["keys"] = *config.keys;
    state_->manifest["configs"].push_back(std::move(e));
  }

  world.handle("GET", options_.manifest_path,
               [state = state_, token = options_.token, any = options_.accept_any_token](
                   const httplib::Request& req, httplib::Response& res) {
                 std::lock_guard lock(state->mu);
                 // Scripted failures are checked before the token, so they answer even requests
                 // without valid authorization; status 0 cuts the manifest dump short.
                 if (auto failure = next_failure(state->manifest_failures)) {
                   if (*failure == 0) return cut_short(res, state->manifest.dump());
                   res.status = *failure;
                   res.set_content(fmt::format(R"({{"code":"scripted","message":"status {}"}})", *failure),
                                   "application/json");
                   return;
                 }
                 if (!token_ok(req, token, any)) {
                   res.status = 401;
                   res.set_content(R"({"code":"invalid_token","message":"token missing or expired"})",
                                   "application/json");
                   return;
                 }
                 res.set_content(state->manifest.dump(), "application/json");
               });

  auto serve_file = [state = state_, token = options_.token, any = options_.accept_any_token](
                        std::string_view prefix, bool check_token) {
    return [state, prefix, check_token, token, any](const httplib::Request& req, httplib::Response& res) {
      std::string name = req.path.substr(prefix.size());
      std::unique_lock lock(state->mu);
      // The token check comes before the lookup, so an unauthorized request gets 401 even for
      // unknown names; the mirror prefix skips this check.
      if (check_token && !token_ok(req, token, any)) {
        res.status = 401;
        return;
      }
      auto it = state->files.find(name);
      if (it == state->files.end()) {
        res.status = 404;
        return;
      }
      std::string body = it->second;
      // operator[] gives never-scripted names an empty queue, which yields no failure.
      if (auto failure = next_failure(state->file_failures[name])) {
        if (*failure == 0) return cut_short(res, std::move(body));
        res.status = *failure;
        return;
      }
      auto streamed = state->streamed.find(name);
      if (streamed == state->streamed.end()) {
        res.set_content(body, "application/octet-stream");
        return;
      }
      auto how = streamed->second;
      // The lock is released before streaming so pauses do not block other requests; the provider
      // only touches its own copy of the body.
      lock.unlock();
      auto shared = std::make_shared<const std::string>(std::move(body));
      auto sent = std::make_shared<int>(0);
      res.set_chunked_content_provider(
          "application/octet-stream", [shared, how, sent](std::size_t offset, httplib::DataSink& sink) {
            // Pieces below 1 count as 1. With 10 bytes and 3 pieces, piece is 4, so writes are 4,
            // 4 and 2, and the next call sees sent == 3 and finishes.
            const int pieces = std::max(how.pieces, 1);
            if (*sent >= pieces || offset >= shared->size()) {
              sink.done();
              return true;
            }
            if (how.pause.count() > 0) std::this_thread::sleep_for(how.pause);
            std::size_t piece = (shared->size() + static_cast<std::size_t>(pieces) - 1) / static_cast<std::size_t>(pieces);
            std::size_t n = std::min(piece, shared->size() - offset);
            ++*sent;
            return sink.write(shared->data() + offset, n);
          });
    };
  };
  // Both prefixes read the same file store and the same failure and streaming settings; only the
  // token check differs.
  world.handle("GET", std::string(kFilesPrefix) + "*", serve_file(kFilesPrefix, true));
  world.handle("GET", std::string(kMirrorPrefix) + "*", serve_file(kMirrorPrefix, false));
}

nlohmann::json ModsBackend::manifest() const {
  std::lock_guard lock(state_->mu);
  return state_->manifest;
}

void ModsBackend::set_manifest(nlohmann::json manifest) {
  std::lock_guard lock(state_->mu);
  state_->manifest = std::move(manifest);
}

// An existing name is overwritten; the name is returned so callers can build the served path.
std::string ModsBackend::serve(std::string name, std::string bytes) {
  std::lock_guard lock(state_->mu);
  state_->files[name] = std::move(bytes);
  return name;
}

void ModsBackend::add_file(const PackFile& file) {
  serve(served_name(file), file.content);
  std::lock_guard lock(state_->mu);
  // The bytes are stored first, then the entry goes into "packs" or "mods" according to in_packs.
  state_->manifest[file.in_packs ? "packs" : "mods"].push_back(entry_json(file));
}

void ModsBackend::remove_file(std::string_view id) {
  std::lock_guard lock(state_->mu);
  // Every entry with a matching id is dropped from both lists, but the served bytes stay, so the
  // file remains downloadable by its name.
  for (const char* list : {"mods", "packs"}) {
    auto& entries = state_->manifest[list];
    for (auto it = entries.begin(); it != entries.end();) {
      it = (*it)["id"] == id ? entries.erase(it) : it + 1;
    }
  }
}

void ModsBackend::replace_content(const std::string& name, std::string bytes) {
  std::lock_guard lock(state_->mu);
  // Only the bytes change; the manifest's sha256 and sizeBytes still describe the content the name
  // was made from.
  state_->files[name] = std::move(bytes);
}

void ModsBackend::fail_manifest(std::vector<int> statuses) {
  std::lock_guard lock(state_->mu);
  // Replaces any queue still pending rather than appending to it.
  state_->manifest_failures = std::move(statuses);
}

void ModsBackend::fail_file(const std::string& name, std::vector<int> statuses) {
  std::lock_guard lock(state_->mu);
  state_->file_failures[name] = std::move(statuses);
}

void ModsBackend::stream_file(const std::string& name, int pieces, std::chrono::milliseconds pause) {
  std::lock_guard lock(state_->mu);
  // From then on every download of that name is chunked with these settings.
  state_->streamed[name] = {pieces, pause};
}

}  // namespace fakeworld

#pragma once
// How the extension tells its own user's program from anything else listening on the bridge's
// ports: a key that only this account's files hold. The program keeps it in its data folder and
// writes it into the per-user copy of the extension folder that the browser loads; the extension
// sends a fresh challenge with its ping, and only a bridge that knows the key can answer it with
// the right proof. Any thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::bridge {

// The key's file in the data folder and in the extension's copy.
inline constexpr std::string_view kPairingKeyFile = "extension.key";
inline constexpr std::string_view kExtensionKeyFile = "pairing.key";

// The key kept in `data_dir`, made (64 hex digits, owner-only) when there is none or it is unusable.
std::expected<std::string, std::string> load_pairing_key(const std::filesystem::path& data_dir);

// Whether a challenge is one the bridge answers: 16 to 128 letters, digits, '-' or '_'.
bool challenge_ok(std::string_view challenge);

// The proof for `challenge` on `port`: lower-case hex of HMAC-SHA256 keyed with `key` over
// "kivo-pairing:<port>:<challenge>". The port is in it, so a proof fetched from the bridge on
// another port does not pass for this one.
std::string pairing_proof(std::string_view key, std::uint16_t port, std::string_view challenge);

// Writes this account's copy of the extension folder `source` into `<data_dir>/extension` (0700,
// files 0600) with the key beside the extension's files; gives the copy's path.
std::expected<std::filesystem::path, std::string> write_extension_copy(const std::filesystem::path& source,
                                                                      const std::filesystem::path& data_dir,
                                                                      std::string_view key);

}  // namespace kivo::bridge

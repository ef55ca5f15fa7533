/*
 * Verifies a minisign signature with libsodium. Key and signature texts are unwrapped from Base64
 * when needed and split into non-empty lines. public_key_of takes the tag, key id and Ed25519 key
 * from the last key line. verify_minisign then checks the four-line shape, the key id, the
 * signature over the file or its BLAKE2b digest, and last the global signature over the trusted
 * comment. Each failing step returns its own SignatureCheck, which describe turns into text.
 */
#include "util/minisign.h"

#include "util/base64.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <optional>
#include <sstream>
#include <vector>

namespace corvelin::util {
namespace {

// Drops a trailing '\r' so CRLF text reads the same, and leaves out empty lines, so blank lines
// never count toward the four a signature needs.
std::vector<std::string> lines_of(std::string_view text)
{
    std::vector<std::string> lines;
    std::istringstream in{std::string(text)};
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            lines.push_back(line);
    }
    return lines;
}

// A text that is not itself a minisign file is taken as the Base64 of one.
std::string unwrapped(std::string_view text)
{
    if (text.find("untrusted comment:") != std::string_view::npos)
        return std::string(text);
    // The decoded text is used only when it carries the marker; otherwise the input comes back
    // unchanged, which is how a bare key line reaches public_key_of.
    auto decoded = from_base64(text, Whitespace::Skipped);
    return decoded && decoded.value().find("untrusted comment:") != std::string::npos
               ? std::move(decoded).value()
               : std::string(text);
}

constexpr std::size_t key_id_size = 8;

struct PublicKey {
    std::array<unsigned char, key_id_size> id;
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key;
};

std::optional<PublicKey> public_key_of(std::string_view text)
{
    // The key sits on the last non-empty line, which serves both the two-line file and the key
    // line alone.
    auto lines = lines_of(unwrapped(text));
    if (lines.empty())
        return std::nullopt;
    auto raw = from_base64(lines.back(), Whitespace::Skipped);
    // Layout: the two tag bytes "Ed", the 8-byte key id, then the libsodium public key.
    if (!raw || raw.value().size() != 2 + key_id_size + crypto_sign_PUBLICKEYBYTES ||
        raw.value().substr(0, 2) != "Ed")
        return std::nullopt;
    PublicKey key;
    std::copy_n(raw.value().data() + 2, key_id_size, key.id.begin());
    std::copy_n(raw.value().data() + 2 + key_id_size, crypto_sign_PUBLICKEYBYTES, key.key.begin());
    return key;
}

} // namespace

SignatureCheck verify_minisign(std::string_view content, std::string_view signature,
                               std::string_view public_key)
{
    // sodium_init returns 1 when already set up, so only a negative value is a failure.
    if (sodium_init() < 0)
        return SignatureCheck::BadKey;
    auto key = public_key_of(public_key);
    if (!key)
        return SignatureCheck::BadKey;

    auto lines = lines_of(unwrapped(signature));
    // untrusted comment, signature, trusted comment, global signature
    if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") ||
        !lines[2].starts_with("trusted comment: "))
        return SignatureCheck::BadSignatureText;
    auto raw = from_base64(lines[1], Whitespace::Skipped);
    auto global = from_base64(lines[3], Whitespace::Skipped);
    // The signature line decodes to tag, key id and signature; the global line holds only a
    // signature.
    if (!raw || raw.value().size() != 2 + key_id_size + crypto_sign_BYTES || !global ||
        global.value().size() != crypto_sign_BYTES)
        return SignatureCheck::BadSignatureText;
    auto algorithm = raw.value().substr(0, 2);
    if (algorithm != "Ed" && algorithm != "ED")
        return SignatureCheck::BadSignatureText;
    // The key id is compared before any signature check, so a signature from another key reports
    // WrongKey rather than Mismatch.
    if (!std::equal(key->id.begin(), key->id.end(),
                    reinterpret_cast<unsigned char const*>(raw.value().data() + 2)))
        return SignatureCheck::WrongKey;
    auto const* sig = reinterpret_cast<unsigned char const*>(raw.value().data() + 2 + key_id_size);

    int verified = -1;
    // "ED" signs the unkeyed BLAKE2b hash of the content at its largest output size; "Ed" signs
    // the content bytes directly.
    if (algorithm == "ED") {
        std::array<unsigned char, crypto_generichash_BYTES_MAX> digest;
        crypto_generichash(digest.data(), digest.size(),
                           reinterpret_cast<unsigned char const*>(content.data()), content.size(), nullptr,
                           0);
        verified = crypto_sign_verify_detached(sig, digest.data(), digest.size(), key->key.data());
    } else {
        verified = crypto_sign_verify_detached(sig, reinterpret_cast<unsigned char const*>(content.data()),
                                               content.size(), key->key.data());
    }
    if (verified != 0)
        return SignatureCheck::Mismatch;

    // The global signature covers the file's signature and the trusted comment.
    std::string signed_comment(reinterpret_cast<char const*>(sig), crypto_sign_BYTES);
    // The comment's text after its prefix is appended to the raw file signature, and the global
    // signature must verify over exactly these bytes.
    signed_comment += lines[2].substr(std::string_view("trusted comment: ").size());
    if (crypto_sign_verify_detached(reinterpret_cast<unsigned char const*>(global.value().data()),
                                    reinterpret_cast<unsigned char const*>(signed_comment.data()),
                                    signed_comment.size(), key->key.data()) != 0)
        return SignatureCheck::BadTrustedComment;
    return SignatureCheck::Valid;
}

char const* describe(SignatureCheck check)
{
    switch (check) {
    case SignatureCheck::Valid:
        return "valid";
    case SignatureCheck::BadKey:
        return "the public key is not a minisign key";
    case SignatureCheck::BadSignatureText:
        return "the signature is not a minisign signature";
    case SignatureCheck::WrongKey:
        return "the signature was made with another key";
    case SignatureCheck::Mismatch:
        return "the signature does not match the file";
    case SignatureCheck::BadTrustedComment:
        return "the trusted comment's signature does not match";
    }
    // Reached only for a value outside the enumerators.
    return "unknown";
}

} // namespace corvelin::util

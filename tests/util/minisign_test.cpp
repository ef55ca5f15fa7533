// Signatures made by the minisign tool, checked by the updater's verifier.

#include "signing.h"
#include "util/minisign.h"

#include <sodium.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace corvelin::util {
namespace {

namespace fs = std::filesystem;

using signing::base64;
using signing::read;
using signing::run;

// Two key pairs and a package signed both ways, made once for the suite.
class MinisignTest : public ::testing::Test {
protected:
    // Shared by the setup, the test and the teardown; it is made once per suite run, so every case
    // reads the same keys, package and signatures.
    static inline fs::path folder;
    static void SetUpTestSuite()
    {
        // The process id in the name keeps runs of the suite in separate processes from writing
        // into one folder.
        folder = fs::temp_directory_path() / ("corvelin-minisign-" + std::to_string(::getpid()));
        fs::create_directories(folder);
        auto at = [](char const* name) { return (folder / name).string(); };
        // Key pair b signs only other.minisig, so the verifier gets a well-formed signature from a
        // key other than a.pub and must answer WrongKey rather than Mismatch.
        ASSERT_EQ(run("minisign -G -W -p " + at("a.pub") + " -s " + at("a.key")), 0);
        ASSERT_EQ(run("minisign -G -W -p " + at("b.pub") + " -s " + at("b.key")), 0);
        // The bytes follow i * 31 % 251, so neighbours differ (index 1 gives 31, index 9 gives 279
        // % 251 = 28) and the one-bit flip at index 5000 lands in varied data.
        std::string package(100000, '\0');
        for (std::size_t i = 0; i < package.size(); ++i)
            package[i] = static_cast<char>(i * 31 % 251);
        std::ofstream(folder / "package", std::ios::binary) << package;
        // The default signature, named prehashed here; the -l call below makes the legacy form
        // from the same key, package and trusted comment, so both forms are checked on equal
        // inputs.
        ASSERT_EQ(run("minisign -S -s " + at("a.key") + " -m " + at("package") + " -x " +
                      at("prehashed.minisig") + " -t 'corvelin 1.14.0'"),
                  0);
        ASSERT_EQ(run("minisign -S -l -s " + at("a.key") + " -m " + at("package") + " -x " +
                      at("legacy.minisig") + " -t 'corvelin 1.14.0'"),
                  0);
        ASSERT_EQ(
            run("minisign -S -s " + at("b.key") + " -m " + at("package") + " -x " + at("other.minisig")), 0);
    }
    static void TearDownTestSuite() { fs::remove_all(folder); }
};

TEST_F(MinisignTest, AcceptsOnlyAnUntouchedPackageSignedWithTheKey)
{
    auto package = read(folder / "package");
    auto key = read(folder / "a.pub");
    auto prehashed = read(folder / "prehashed.minisig");
    auto legacy = read(folder / "legacy.minisig");
    ASSERT_NE(prehashed.find("untrusted comment"), std::string::npos);
    auto flipped = package;
    // Flipping the lowest bit of one byte keeps the length, so only the content check can catch
    // it.
    flipped[5000] ^= 0x01;
    auto other_comment = prehashed;
    // The replacement has the same 15 characters, so the signature text stays well-formed and only
    // the signed trusted comment differs.
    other_comment.replace(other_comment.find("corvelin 1.14.0"), 15, "corvelin 9.99.9");

    struct Case {
        char const* name;
        std::string content, signature, key;
        SignatureCheck expected;
    };
    for (auto const& c : {
             Case{"prehashed", package, prehashed, key, SignatureCheck::Valid},
             Case{"legacy", package, legacy, key, SignatureCheck::Valid},
             Case{"base64 forms as manifests and settings carry them", package, base64(prehashed),
                  base64(key), SignatureCheck::Valid},
             Case{"flipped byte", flipped, prehashed, key, SignatureCheck::Mismatch},
             Case{"flipped byte, legacy", flipped, legacy, key, SignatureCheck::Mismatch},
             Case{"other key", package, read(folder / "other.minisig"), key, SignatureCheck::WrongKey},
             Case{"trusted comment changed", package, other_comment, key, SignatureCheck::BadTrustedComment},
             Case{"no signature", package, "", key, SignatureCheck::BadSignatureText},
             Case{"no key", package, prehashed, "", SignatureCheck::BadKey},
         }) {
        // The case name is printed on failure, since every case shares this one assertion.
        EXPECT_EQ(verify_minisign(c.content, c.signature, c.key), c.expected) << c.name;
    }
}

} // namespace
} // namespace corvelin::util

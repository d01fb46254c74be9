/*
 * Writes small INI files and checks how CoreConfigLoader receives them: which contents load, and
 * which are refused with what kind of exception and message. The main test walks a table of
 * contents, most of them a minimal valid text plus the lines under test, and creates a loader from
 * each. The other tests look at the key list an exception carries, at a missing file and at paths
 * that cannot be read or parsed.
 */
#include "core/config/coreconfigloader.h"

#include "common/foundation/config/configtestsupport.h"

#include "support/qtprinters.h"

#include <gtest/gtest.h>

namespace coreconfigvalidator_test {

using tesk::config::ConfigLoader;
using tesk::core::CoreConfigLoader;
using testsupport::expectThrown;
using testsupport::IniFiles;
using testsupport::Thrown;

namespace {

// Without these two keys loading fails. The text ends inside [global] with a line break, so a row
// can append port=8007 as another global key or open a new section.
const QByteArray required = "[global]\nrestaddress=127.0.0.1\nrestport=8008\n";

// Both bounds are inclusive: the rows refuse 0, 61 and -1 and accept 1 and 60. Text such as ten
// gets this same message.
const QString chunkSizeMessage = QStringLiteral("internal/body_transfer_chunk_size must be between 1 and 60");
const QString methodMessage = QStringLiteral("internal/body_transfer_method must be between 0 and 1");
const QString dbModeMessage = QStringLiteral("global/dbmode must be standalone(1), non-persistence(3) or shared(4)");
// The value is a bare byte count, so 1G is refused, not read as 1. The accepted 8589934592 is 8 *
// 1024^3, more than the 4294967295 that fits in 32 unsigned bits, so the check needs a 64-bit
// integer.
const QString bodySizeMessage = QStringLiteral("internal/max_request_body_size must be a positive number of bytes");
const QString bodyTimeMessage = QStringLiteral("internal/body_transfer_timeout must be a positive number of seconds");
const QString upgradeTimeMessage = QStringLiteral("internal/upgrade_timeout must be a positive number of minutes");

struct ValidationCase
{
    const char* name;
    QByteArray content;
    Thrown thrown;
    // Left empty in the rows that expect Thrown::Nothing.
    QString message;
};

} // namespace

// The table also fixes the order of the checks, since a file with several mistakes reports one.
// Undeclared keys and incomplete pairs come before bad values, and the chunk size before the
// method even where the method stands first in the file. Reordering the validator breaks these
// rows.
TEST(CoreConfigValidatorTest, FixtureFiles)
{
    // QSettings takes a line starting with # for a key of that name, as only a semicolon opens a
    // comment in its INI format. The validator has to pass over such keys itself, which is why
    // #baz is not in the expected list. Keys such as parallelcount_7z count as declared, yet a
    // file holding one still goes through the unknown-key and pair checks.
    const ValidationCase cases[] = {
        {"required keys only", required, Thrown::Nothing, {}},
        {"empty file", "", Thrown::MissingKey, "Required key missing from config: global/restaddress"},
        {"no rest port", "[global]\nrestaddress=127.0.0.1\n", Thrown::MissingKey,
         "Required key missing from config: global/restport"},
        {"undeclared key", required + "[foo]\nbar=1\n", Thrown::UnknownKey, "Unknown keys in config: foo/bar"},
        {"two undeclared keys are all named", "[a]\nx=1\n" + required + "[foo]\nbar=1\n", Thrown::UnknownKey,
         "Unknown keys in config: a/x,foo/bar"},
        {"undeclared and commented keys", required + "[foo]\nbar=1\n#baz=2\n", Thrown::UnknownKey,
         "Unknown keys in config: foo/bar"},
        {"custom parallel counts", required + "[internal]\nparallelcount=5\nparallelcount_7z=2\nparallelcount_compression=3\n",
         Thrown::Nothing, {}},
        {"custom count that is no number", required + "[internal]\nparallelcount_rar=x\n", Thrown::Nothing, {}},
        {"custom count and undeclared key", required + "[foo]\nbar=1\n[internal]\nparallelcount_7z=2\n",
         Thrown::UnknownKey, "Unknown keys in config: foo/bar"},
        {"custom count and two undeclared keys", "[a]\nx=1\n" + required + "[foo]\nbar=1\n[internal]\nparallelcount_7z=2\n",
         Thrown::UnknownKey, "Unknown keys in config: a/x,foo/bar"},
        {"custom count and commented key", required + "[internal]\nparallelcount_7z=2\n#parallelcount=4\n",
         Thrown::Nothing, {}},
        {"custom count and log file without level",
         required + "[internal]\nparallelcount_7z=2\n[logger]\nlogfile=/tmp/core.log\n", Thrown::MissingKey,
         "All or none of 'logger/logfile, logger/loglevel' must be set!"},
        {"log file without level", required + "[logger]\nlogfile=/tmp/core.log\n", Thrown::MissingKey,
         "All or none of 'logger/logfile, logger/loglevel' must be set!"},
        {"address without port", required + "address=127.0.0.1\n", Thrown::MissingKey,
         "All or none of 'global/address, global/port' must be set!"},
        {"port without address", required + "port=8007\n", Thrown::MissingKey,
         "All or none of 'global/address, global/port' must be set!"},
        {"address and port", required + "address=127.0.0.1\nport=8007\n", Thrown::Nothing, {}},
        {"chunk size 0", required + "[internal]\nbody_transfer_chunk_size=0\n", Thrown::InvalidValue, chunkSizeMessage},
        {"chunk size 61", required + "[internal]\nbody_transfer_chunk_size=61\n", Thrown::InvalidValue, chunkSizeMessage},
        {"chunk size -1", required + "[internal]\nbody_transfer_chunk_size=-1\n", Thrown::InvalidValue, chunkSizeMessage},
        {"chunk size text", required + "[internal]\nbody_transfer_chunk_size=ten\n", Thrown::InvalidValue, chunkSizeMessage},
        {"chunk size 1", required + "[internal]\nbody_transfer_chunk_size=1\n", Thrown::Nothing, {}},
        {"chunk size 60", required + "[internal]\nbody_transfer_chunk_size=60\n", Thrown::Nothing, {}},
        {"method 2", required + "[internal]\nbody_transfer_method=2\n", Thrown::InvalidValue, methodMessage},
        {"method -1", required + "[internal]\nbody_transfer_method=-1\n", Thrown::InvalidValue, methodMessage},
        {"method 0", required + "[internal]\nbody_transfer_method=0\n", Thrown::Nothing, {}},
        {"method 1", required + "[internal]\nbody_transfer_method=1\n", Thrown::Nothing, {}},
        {"database mode text", required + "dbmode=shared\n", Thrown::InvalidValue, dbModeMessage},
        {"database mode 0", required + "dbmode=0\n", Thrown::Nothing, {}},
        {"database mode 2", required + "dbmode=2\n", Thrown::Nothing, {}},
        {"database mode 4", required + "dbmode=4\n", Thrown::Nothing, {}},
        {"database mode 9", required + "dbmode=9\n", Thrown::Nothing, {}},
        // nginx would take 0 for no bound at all.
        {"body bound 0", required + "[internal]\nmax_request_body_size=0\n", Thrown::InvalidValue, bodySizeMessage},
        {"body bound -1", required + "[internal]\nmax_request_body_size=-1\n", Thrown::InvalidValue, bodySizeMessage},
        {"body bound with a unit", required + "[internal]\nmax_request_body_size=1G\n", Thrown::InvalidValue,
         bodySizeMessage},
        {"body bound 1", required + "[internal]\nmax_request_body_size=1\n", Thrown::Nothing, {}},
        {"body bound of 8 GiB", required + "[internal]\nmax_request_body_size=8589934592\n", Thrown::Nothing, {}},
        // A body without a time limit would hold its threads for as long as its client likes.
        {"body time 0", required + "[internal]\nbody_transfer_timeout=0\n", Thrown::InvalidValue, bodyTimeMessage},
        {"body time -1", required + "[internal]\nbody_transfer_timeout=-1\n", Thrown::InvalidValue, bodyTimeMessage},
        {"body time with a unit", required + "[internal]\nbody_transfer_timeout=15m\n", Thrown::InvalidValue,
         bodyTimeMessage},
        {"body time of a second", required + "[internal]\nbody_transfer_timeout=1\n", Thrown::Nothing, {}},
        // An upgrade without a time limit keeps the core in migration mode for good.
        {"upgrade time 0", required + "[internal]\nupgrade_timeout=0\n", Thrown::InvalidValue, upgradeTimeMessage},
        {"upgrade time in hours", required + "[internal]\nupgrade_timeout=12h\n", Thrown::InvalidValue,
         upgradeTimeMessage},
        {"upgrade time of a minute", required + "[internal]\nupgrade_timeout=1\n", Thrown::Nothing, {}},
        {"trusted proxies", required + "trusted_proxies=192.0.2.1, 2001:db8::/32\n", Thrown::Nothing, {}},
        {"trusted proxy by name", required + "trusted_proxies=192.0.2.1, proxy.example\n", Thrown::InvalidValue,
         "global/trusted_proxies must list IP addresses or networks, not \"proxy.example\""},
        {"deprecated key", required + "report_engine_issue=yes\n", Thrown::Nothing, {}},
        {"undeclared key before a bad value", required + "[foo]\nbar=1\n[internal]\nbody_transfer_chunk_size=0\n",
         Thrown::UnknownKey, "Unknown keys in config: foo/bar"},
        {"pairs before values", required + "port=8007\n[internal]\nbody_transfer_method=2\n", Thrown::MissingKey,
         "All or none of 'global/address, global/port' must be set!"},
        {"chunk size before method", required + "[internal]\nbody_transfer_method=2\nbody_transfer_chunk_size=0\n",
         Thrown::InvalidValue, chunkSizeMessage},
    };
    IniFiles files;
    for (const ValidationCase& row : cases) {
        SCOPED_TRACE(row.name);
        // lastName() below must still mean this file, so nothing else may be written through files
        // before the comparison.
        const QString path = files.writeNew(row.content);
        expectThrown([&] { ConfigLoader::create<CoreConfigLoader>(path); }, row.thrown, row.message);
        // Nothing is written, whatever the outcome.
        EXPECT_EQ(files.read(files.lastName()), row.content);
    }
}

// Calls the validator directly to look at the exception object. Its unknownKeys must hold a/x
// alone, although the file also has parallelcount_7z, which does not count as unknown.
TEST(CoreConfigValidatorTest, UnknownKeysCarriedWithACustomCount)
{
    IniFiles files;
    const QSettings settings(
        files.write(QStringLiteral("quillon.conf"), "[a]\nx=1\n" + required + "[internal]\nparallelcount_7z=2\n"),
        QSettings::IniFormat);
    try {
        CoreConfigLoader::validateConfig(settings);
        // Without this, a validator that accepts the file would let the test pass with nothing
        // checked.
        FAIL() << "no exception";
    } catch (const tesk::UnknownKeyException& e) {
        EXPECT_EQ(e.unknownKeys, QList<QString>{QStringLiteral("a/x")});
    }
}

// QSettings opens a path that does not exist as an empty set of keys and reports no error, so the
// complaint is the one for an empty file: the first required key is missing.
TEST(CoreConfigValidatorTest, MissingFileReadsAsEmptyAndIsNotCreated)
{
    IniFiles files;
    const QString path = files.path(QStringLiteral("missing.conf"));
    expectThrown([&] { ConfigLoader::create<CoreConfigLoader>(path); }, Thrown::MissingKey,
                 QStringLiteral("Required key missing from config: global/restaddress"));
    // QSettings creates its file when it writes back changes, so a value stored while loading
    // would show up here.
    EXPECT_FALSE(QFile::exists(path));
}

// A path that cannot be opened and content that cannot be parsed must both surface as a config
// error naming the path. Taken for an empty file, the folder would report a missing key instead.
TEST(CoreConfigValidatorTest, UnreadableOrUnparsableFile)
{
    IniFiles files;
    // Root reads any file whatever its mode; a folder it cannot read as one.
    QDir(files.folder()).mkdir(QStringLiteral("quillon.conf"));
    // Had the mkdir above failed, this path would not exist and the loader would report a missing
    // key, so the test cannot pass by accident.
    const QString folder = files.path(QStringLiteral("quillon.conf"));
    expectThrown([&] { ConfigLoader::create<CoreConfigLoader>(folder); }, Thrown::Config,
                 QStringLiteral("Can't read config from %1").arg(folder));

    // The required keys are present, so only the line without an equals sign can cause the
    // failure.
    const QString broken = files.write(QStringLiteral("broken.conf"), required + "no equals sign here\n");
    expectThrown([&] { ConfigLoader::create<CoreConfigLoader>(broken); }, Thrown::Config,
                 QStringLiteral("Can't read config from %1").arg(broken));
}

}  // namespace coreconfigvalidator_test

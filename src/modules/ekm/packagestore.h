#pragma once

#include "cloudengine.h"
#include "signatureengine.h"
#include "yaraengine.h"

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>

#include <mutex>
#include <optional>

namespace tesk::modules {
class HttpsClient;
}

namespace tesk::ekm {

class BookingPool;
class EventChannel;

// The package commands 1201 to 1213 of the signature engine and the cloud
// engine. Engine and
// definition-database packages (a ZIP archive or a package folder with its
// "packagedescriptor.yml", which the core has verified) are installed below
// "<engine_root_path>/sigav_1_linux": "engine/<version>/" (an engine package
// names the built-in code it runs in its "engine.json", {"kind": "signature"})
// and "db/<version>/" (the ".ndb" and ".hsb" files of the package). Nothing
// is written anywhere else: every name from a package is reduced to one path
// component, and versions must be plain names. Installed versions stay
// across set-ups. The database installed last is the one tests and loads
// use. Loads swap the running engine (RunningSignatures) for one built from
// the installed versions, with the configuration given or the one running.
// The cloud engine "cloud_1_linux" has engine packages alone ({"kind":
// "cloud"} and its settings, cloudprotocol.h), under
// "<engine_root_path>/cloud_1_linux/engine/<version>/"; a load puts a cloud
// engine of the installed settings in place (RunningCloud). The YARA engine
// "yara_5_linux" is built in and has database packages alone: their rule
// files (".yar", ".yara"; those of a file-method package from any of its
// folders, each content once as "<hash>.yar") under
// "<engine_root_path>/yara_5_linux/db/<version>/",
// compiled once on install (a package whose rules do not compile is refused
// with the compiler's messages); 1205 and 1209 swap the running rule set
// (RunningYara) for the database installed last.
//
// Events: 1221 "update" with the new status map after a load, "remove" when
// the running engine was removed; 1222 when a load failed (the old engine
// keeps scanning).
//
// invoke() may run on any thread at once; the commands themselves run one
// at a time on the module's pool, and every answer comes within the input's
// "timeout" (rc -1 "timed out" past it, and the command then changes
// nothing lasting).
class PackageStore
{
public:
    // knownEngines: the ids of the module's engines, which 1208, 1212 and
    // 1213 answer for. Removes what an earlier run left half installed.
    PackageStore(const SignatureSettings& settings, const QStringList& knownEngines, EventChannel& channel,
                 RunningSignatures& running, RunningCloud& cloud, RunningYara& yara, modules::HttpsClient& http,
                 BookingPool& pool);

    static bool isPackageCommand(int id);

    // The answer {"rc", "output", "error"} of a package command.
    QVariantMap invoke(int id, const QVariantMap& input);

private:
    struct Job;
    class Commit;
    // What "engine_config" sets; unset values keep the set-up's.
    struct ConfigValues
    {
        std::optional<quint64> maxFileSizeMiB;
        std::optional<bool> heuristicAlerts;
    };

    QVariantMap run(int id, const QVariantMap& input, Commit& commit);
    QVariantMap installEngine(const QVariantMap& input, Commit& commit);
    QVariantMap installDatabase(const QVariantMap& input, Commit& commit);
    QVariantMap testEngine(const QVariantMap& input);
    QVariantMap loadEngine(int id, const QVariantMap& input, Commit& commit);
    QVariantMap removeEngine(const QVariantMap& input, Commit& commit);
    // Loads the installed version, or reloads the running one without it.
    QVariantMap loadCloud(const QString& target, Commit& commit);
    // The settings of the installed cloud engine version; throws PackageError.
    CloudSettings installedCloud(const QString& version) const;
    // Compiles the YARA database installed last and puts it in place; throws
    // PackageError or StoreError, the running set staying.
    QVariantMap loadYara(Commit& commit);
    // The YARA database installed last; throws PackageError when none is.
    YaraDatabase installedYara() const;

    // The configuration of the input, or the running one without any; throws
    // StoreError for one that cannot be read.
    ConfigValues configOf(const QVariantMap& input) const;
    SignatureSettings settingsFor(const ConfigValues& values) const;
    // "config" and "schema" of an answer.
    static QVariantMap configAnswer(const QString& engineId, const ConfigValues& values);
    // The installed engine version with the database installed last; throws
    // StoreError when either is missing.
    SignatureDatabase installed(const QString& engineVersion, bool* ignoreEicarTest = nullptr) const;
    void publishStatus(const SignatureEngine& engine);

    QString engineFolder(const QString& engineId = SignatureEngine::engineId()) const;
    QString enginesFolder(const QString& engineId = SignatureEngine::engineId()) const;
    QString databasesFolder(const QString& engineId = SignatureEngine::engineId()) const;

    const SignatureSettings m_settings;
    const QStringList m_knownEngines;
    EventChannel& m_channel;
    RunningSignatures& m_running;
    RunningCloud& m_cloud;
    RunningYara& m_yara;
    modules::HttpsClient& m_http;
    BookingPool& m_pool;
    // Held by the command that runs.
    std::mutex m_mutex;
    ConfigValues m_runningConfig;
};

} // namespace tesk::ekm

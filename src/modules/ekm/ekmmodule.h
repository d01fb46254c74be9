#pragma once

#include "archiveengine.h"
#include "bookingpool.h"
#include "cloudengine.h"
#include "compressengine.h"
#include "eventchannel.h"
#include "packagestore.h"
#include "resourcestore.h"
#include "signatureengine.h"
#include "yaraengine.h"

#include "common/extension/yvomodule.h"
#include "modules/https/httpsclient.h"

#include <QtCore/QVariantMap>

#include <memory>
#include <optional>

namespace tesk::ekm {

// The module's settings: the setup map's 13 keys, "program_environment" (the
// variables, name to text, external programs get beside PATH, LANG and
// TMPDIR), and the limits and folders of its engines, each with its default
// when the map leaves it out.
struct EkmSettings
{
    QString workingDirectory;
    QString engineRootPath;
    QString resourceRootPath;
    QString engineProcessPath;
    QString engineProcess32Path;
    QString engineLogsDirectory;
    QString socketPath;
    int parallelCounts = 0;
    QVariantMap customParallelCounts;
    qint64 resourceRootPathCreateTimeout = 0;
    quint64 cleanupFrequency = 0;
    bool enableEngineDebug = false;
    QString staticContentPath;
    QVariantMap programEnvironment;
    // "temporary_directory", "max_file_size", "max_scan_size",
    // "max_recursion", "max_files".
    SignatureSettings signature;
    // "archive_max_sessions", "archive_session_idle_timeout" (ms),
    // "archive_max_pass_size".
    ArchiveLimits archive;
    // "teardown_grace_period" (ms): how long teardown waits for work that
    // was told to stop before it leaves it behind.
    quint64 teardownGraceMs = 10000;

    // The settings, or the text of the first value that is no positive
    // whole number in error.
    static EkmSettings fromSetup(const QVariantMap& setup, QString* error = nullptr);
    // Workers for booked requests: the largest of the parallel counts,
    // within 1 and 64.
    int workerCount() const;
};

// One set-up of the engine-kernel module: the resource store, the built-in
// engines, the pool that works on booked requests and the event channel.
// Messages and keys are those of common/extension/ekmwire.h; every answer
// carries "rc" and, on failure, "error" (for commands also in "output").
//
// - Commands 1001 to 1009, 1101 and 1102 work on the resource store; 1207
//   reports engine status; the package commands 1201 to 1213 install, test,
//   load and remove packages of the signature engine and the cloud engine,
//   and install and load the YARA engine's databases (PackageStore).
// - Requests 2011 (file type, engine "filetype_1_linux"), 2021 (signature
//   scan, "sigav_1_linux"), 2081 (archives, "archive_1_linux"), 2091
//   (compression, "compress_1_linux"), 2061 (cloud analysis, "cloud_1_linux"
//   once its package is loaded: task 0 sends "file_id", task 1 asks about
//   "id"), 2051 (YARA rules, "yara_5_linux": no hits until a database
//   package is loaded), 2211 and 2212 (external programs) are
//   accepted and answered once each; other requests, unknown engines and
//   unknown files are refused at once. A signature set that cannot be loaded
//   leaves the module without its signature engine.
// - Events 1221 and 1222 and the log channel 2301 are subscriptions.
//
// Every method may run on any thread at once.
class EkmModule
{
public:
    // Reads the setup map, prepares the resource folder (created 0700; one
    // that another account could swap files in is refused; an earlier run's
    // files are removed) and starts the threads. Sets answer to {"rc": 0, "module":
    // "ekm"} and returns the module, or sets it to a failure and returns null.
    static std::shared_ptr<EkmModule> create(const QVariantMap& setup, QVariantMap* answer);

    ~EkmModule();

    QVariantMap invoke(const QVariantMap& message);
    QVariantMap book(const QVariantMap& message, yvo_callback callback, void* context);
    QVariantMap unbook(const QVariantMap& message, yvo_callback callback, std::optional<void*> context = {});

    // Answers every pending request with rc -1 and joins every thread; no
    // callback runs once it returns. Work still running after the grace
    // period is left behind, logged, with the module kept for it. Not from a
    // module thread.
    void shutdown();

private:
    EkmModule(const EkmSettings& settings, int folderFd);
    // A reference that keeps the module alive for work left behind.
    std::weak_ptr<EkmModule> m_self;

    QVariantMap command(int id, const QVariantMap& input);
    // Queues a request; the refusal text when it cannot be taken.
    QString request(int event, const QVariantMap& input, yvo_callback callback, void* context);
    QVariantMap engineStatus(const QVariantMap& input) const;
    // Every engine's status map by engine id.
    QVariantMap engines() const;
    QString scanRequest(const QString& fileId, quint64 timeout, yvo_callback callback, void* context);
    QString cloudRequest(const QVariantMap& input, yvo_callback callback, void* context);
    QString yaraRequest(const QVariantMap& input, yvo_callback callback, void* context);

    const EkmSettings m_settings;
    const int m_folderFd;
    ResourceStore m_store;
    EventChannel m_channel;
    RunningSignatures m_signatures;
    ArchiveEngine m_archives;
    CompressEngine m_compression;
    // Before the package store and the pool, whose work uses it.
    modules::HttpsClient m_http{QStringLiteral("ekm-cloud")};
    RunningCloud m_cloud;
    RunningYara m_yara;
    // Before the pool, whose threads run its commands: it goes after them.
    PackageStore m_packages;
    BookingPool m_pool;
    // "NAME=value" entries, made once: the server's environment may change.
    const QStringList m_programEnvironment;
};

} // namespace tesk::ekm

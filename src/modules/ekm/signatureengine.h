#pragma once

#include "runningengine.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

struct cl_engine;

namespace tesk::ekm {

class EventChannel;

// What the signature engine is set up with: where it keeps its set and its
// temporary files, and the limits of one scan (archives libclamav unpacks
// itself included).
struct SignatureSettings
{
    QString engineRootPath;
    // Empty: "<engine_root_path>/sigav_1_linux.tmp".
    QString temporaryDirectory;
    quint64 maxFileSize = quint64(256) << 20;
    quint64 maxScanSize = quint64(1024) << 20;
    quint64 maxRecursion = 16;
    quint64 maxFiles = 10000;
    // Further signature files (".ndb", ".hsb", ...) loaded beside the set,
    // where they lie.
    QStringList extraFiles;
    // libclamav's heuristic alerts beside the alert on a limit hit.
    bool heuristicAlerts = false;
};

// The bounds one scan's rule puts on what libclamav unpacks, below the
// engine's own: the deepest nesting level that may be unpacked (0: the
// file's own members only), the number of members of every level and their
// bytes together, and the milliseconds after the scan's start past which no
// member is scanned. Unset: no bound of the rule. libclamav's own limits
// belong to the engine, which every scan shares, and are read by it while
// it scans, so a scan cannot set its own; these are held where libclamav
// asks: at each member an archive declares, before it is unpacked, and at
// each layer it unpacked, before a byte of that is scanned. A member whose
// declared size is past them is never unpacked; one that lies about it is
// unpacked (into the temporary folder, not memory) at most to the engine's
// "max_file_size", which then ends its scan as that limit.
struct ScanLimits
{
    std::optional<quint64> maxDepth;
    std::optional<quint64> maxFiles;
    std::optional<quint64> maxSize;
    std::optional<quint64> maxTimeMs;
};

// An installed definition database and the engine package it runs under:
// its files, where they lie, and the versions and date the engine reports.
struct SignatureDatabase
{
    QString engineVersion;
    QString databaseVersion;
    QStringList files;
    // Milliseconds since the epoch.
    quint64 definitionTime = 0;
};

// The signature engine (engine type 1) on libclamav. The built-in one runs
// the module's own set (body signatures and a SHA-256 list), written at
// set-up into "<engine_root_path>/sigav_1_linux" (a folder that is no link;
// other files there are left alone and not loaded) and loaded from there; an
// installed package runs the files of its definition database instead. Both
// load the further files the settings name. The compiled engine is then only
// read, by any number of threads at once, but for each scan's time limit,
// set as the scan starts; it is shared by the scans that use it and goes
// with the last of them. libclamav's messages go to the log channel of the
// engines alive.
class SignatureEngine
{
public:
    static QString engineId();

    // Writes the set, loads and compiles it. Throws StoreError with the
    // reason.
    static std::unique_ptr<SignatureEngine> load(const SignatureSettings& settings, EventChannel& channel);
    // Loads and compiles the database's files (and the settings' further
    // files); throws StoreError naming the file libclamav refused.
    static std::unique_ptr<SignatureEngine> load(const SignatureSettings& settings, EventChannel& channel,
                                                 const SignatureDatabase& database);
    ~SignatureEngine();
    SignatureEngine(const SignatureEngine&) = delete;
    SignatureEngine& operator=(const SignatureEngine&) = delete;

    // The status map: engine type, name, libclamav's version, the set's
    // version, date and signature count, interface version, active.
    QVariantMap statusMap() const;
    quint32 signatureCount() const { return m_signatureCount; }
    // The package versions it runs; empty for the built-in set.
    const QString& engineVersion() const { return m_engineVersion; }
    const QString& databaseVersion() const { return m_databaseVersion; }
    // The database it was loaded from; empty files for the built-in set.
    const SignatureDatabase& database() const { return m_database; }
    const SignatureSettings& settings() const { return m_settings; }

    // The scan answer for the open regular file, within the deadline:
    // "duration", "scan_result" (0 clean, 1 infected, 3 not scanned whole or
    // failed), "description" (the threat name, the limit that was hit, or
    // the error text) and "engine_properties". Throws StoreError, scanning
    // nothing, when the temporary folder has less room than the size limit.
    // A file nothing but its owner changes while it is scanned (mapped:
    // true) is read through a mapping of it: a file cut short meanwhile
    // would end the process. Any thread.
    // Content past one of the limits is answered as not scanned whole (3),
    // naming the rule's setting and value. size: the file's, where the
    // caller knows it for certain; otherwise it is read from the file.
    QVariantMap scan(int fd, std::chrono::steady_clock::time_point deadline, bool mapped = false,
                     const ScanLimits& limits = {}, std::optional<quint64> size = std::nullopt) const;
    // Such a file up to this size is read into memory instead of mapped.
    static constexpr qint64 readWholeUpTo = 64 << 10;
    // The same answer for bytes in memory.
    QVariantMap scan(const QByteArray& bytes, std::chrono::steady_clock::time_point deadline,
                     const ScanLimits& limits = {}) const;

private:
    // The version status and answers report: the library's, unless one was set.
    QString reportedVersion() const;
    // Made once the versions are set: every answer carries the same map.
    void keepProperties();
    SignatureEngine(cl_engine* engine, EventChannel& channel, const SignatureSettings& settings);
    static std::unique_ptr<SignatureEngine> compile(const SignatureSettings& settings, EventChannel& channel,
                                                    QStringList files);
    template<typename Scan>
    QVariantMap scanWith(std::chrono::steady_clock::time_point deadline, const ScanLimits& limits, Scan&& scan) const;

    cl_engine* const m_engine;
    EventChannel& m_channel;
    const SignatureSettings m_settings;
    // The temporary folder as the system calls take it.
    const QByteArray m_temporaryPath;
    // Held from setting a scan's time limit until libclamav has taken it.
    mutable std::mutex m_startMutex;
    QString m_engineVersion;
    QString m_databaseVersion;
    SignatureDatabase m_database;
    quint64 m_definitionTime = 0;
    quint32 m_signatureCount = 0;
    // The answers' "engine_properties".
    QVariantMap m_properties;
};

// The signature engine that scans now.
using RunningSignatures = RunningEngine<SignatureEngine>;

} // namespace tesk::ekm

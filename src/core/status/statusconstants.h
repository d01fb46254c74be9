#pragma once

// Values the core status manager shares with the services and replies that
// read the engine picture: the health checker, the agent-status reply and the
// general statistics reply.

#include "rest/scansettings.h"

#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

namespace tesk::core {

// The "engine_type" numbers of engine statuses that the core acts on.
enum EngineType : quint32 {
    ARCHIVE_ENGINE = 0,
    AV_ENGINE = 1,
    FILETYPE_ENGINE = 2,
    DS_ENGINE = 4,
    VULNERABILITY_ENGINE = 5,
    DLP_ENGINE = 7,
    YARA_ENGINE = 8,
    CLOUD_ENGINE = 10,
    COMPRESSION_ENGINE = 11,
};

// The one topic the status manager notifies, after every change of its
// engines; the health checker follows it under its own name.
inline const QString SET_ENGINE_STATUS = QStringLiteral("set_engine_status");
inline const QString& SET_ENGINE_STATUS_NOTIFY = SET_ENGINE_STATUS;

// Configuration paths the health checker follows: its readiness-check
// settings, and the scan settings ("max_queue_per_agent").
inline const QString HEALTHCHECK_CONFIGURATION_KEY = QStringLiteral("/admin/config/healthcheck");
inline const QString& SCAN_CONFIGURATION_KEY = rest::scansetting::PATH;
// The capacity of the core's scan queue, a key of SCAN_CONFIGURATION_KEY.
inline const QString& MAX_QUEUE_PER_AGENT = rest::scansetting::MAX_QUEUE_PER_AGENT;

// The keys under which the readiness and health replies of an instance of a
// hub deployment report the parts it needs beside the database.
inline const QString SHARED_CACHE_PART = QStringLiteral("shared_cache");
inline const QString BROKER_PART = QStringLiteral("broker");

// The agent-status reply's names of engine types: those of
// engineTypeToString without "compression", which agents never report.
inline const QMap<int, QString> agentEngineTypeToString = {
    {0, QStringLiteral("archive")}, {1, QStringLiteral("av")},       {2, QStringLiteral("filetype")},
    {3, QStringLiteral("util")},    {4, QStringLiteral("ds")},       {5, QStringLiteral("quenta")},
    {6, QStringLiteral("whitelist")}, {7, QStringLiteral("dlp")},    {8, QStringLiteral("yara")},
    {9, QStringLiteral("sandbox")}, {10, QStringLiteral("cloud")},
};

// The counters of each period of the general statistics report, which
// starts from DEFAULT_REPORT.
inline const QString LABEL_TOTAL_PROCESSED = QStringLiteral("total_processed");
inline const QString LABEL_VULNERABILITIES_DETECTED = QStringLiteral("vulnerabilities_detected");
inline const QString LABEL_DLP_DETECTED = QStringLiteral("dlp_detected");
inline const QString LABEL_THREATS_PREVENTED = QStringLiteral("threats_prevented");
inline const QString LABEL_MALWARE_DETECTED = QStringLiteral("malware_detected");
inline const QVariantMap DEFAULT_REPORT = {
    {LABEL_TOTAL_PROCESSED, 0},   {LABEL_VULNERABILITIES_DETECTED, 0}, {LABEL_DLP_DETECTED, 0},
    {LABEL_THREATS_PREVENTED, 0}, {LABEL_MALWARE_DETECTED, 0},
};

} // namespace tesk::core

#pragma once

#include "core/report/detailstables.h"
#include "core/report/htmlelement.h"
#include "core/report/reportconstants.h"

#include <QtCore/QList>
#include <QtCore/QVariantMap>

namespace tesk::core::report::Internal {

// The sections of the DETECTION AND PREVENTION box. Each takes the
// statistics of the reported period and of the doubled period ending at
// the same moment; the previous period is their difference, and a doubled
// figure below the current one counts the previous period as 0. Pure
// functions of their arguments and the run's context, callable from any
// thread.

// Infected objects and the scan results by verdict, from the scanning
// group's statistics.
DivElement threatsDetectedBlock(const ExecutiveReportContext& context, const QVariantMap& current,
                                const QVariantMap& doubled);

// Sanitized objects and the five sanitization outcomes ("quarl_cdr").
QList<DetailsInfo> getCDRDetails(const QVariantMap& current, const QVariantMap& doubled);
DivElement genCDRBlock(const ExecutiveReportContext& context, const QVariantMap& current, const QVariantMap& doubled);

// Vulnerability findings by severity and the vulnerability verdicts.
QList<DetailsInfo> getVulInfo(const QVariantMap& current, const QVariantMap& doubled);
DivElement genVulnerabilities(const ExecutiveReportContext& context, const QVariantMap& current,
                              const QVariantMap& doubled);

// Sensitive-data hits by kind, with the icons under the context's root
// path, and the DLP verdicts (suspicious ones counted as found).
QList<DetailsInfo> getDLPInfo(const QVariantMap& current, const QVariantMap& doubled);
DivElement genSensitiveDataDetected(const ExecutiveReportContext& context, const QVariantMap& current,
                                    const QVariantMap& doubled);

} // namespace tesk::core::report::Internal

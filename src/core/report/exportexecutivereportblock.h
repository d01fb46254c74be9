#pragma once

#include "core/report/reportpdf.h"

#include "workflow/baseworkflowblock.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace tesk::core {

// Answers the request with the executive report as a PDF download: the
// statistics of the last "rest.query.hours_range" hours (24 without one)
// against the period before it, for the rule "rest.query.rule_name" (all
// rules without one). "statistics" and "activePerformance" are the maps the
// statistics blocks left for the period, "doubleStatistics" and
// "doubleActivePerformance" those of twice the period ending at the same
// hour (references). "visibility", "userId", "fetch", "engines", "output",
// "error" and "settings" are declared for the definitions that give them
// and have no effect on the report.
//
// The page is built from the report's resources and the section
// generators, turned into PDF by "<library>/wkhtmltopdf" and sent in pieces
// of at most 1 MiB ("application/pdf;charset=UTF-8", an attachment named
// "CorvaneCore_ExecutiveReport_<yyyyMMddhmmss>.pdf"). run() is true once the
// PDF went out (a piece the front end refused ends the reply, DEBUG 4860);
// false, with nothing sent and no variable written, when a resource cannot
// be read (DEBUG 4861), the hours are no whole number from 1 to 10000, a
// service is missing, or no whole PDF came out (INFO 4856 to 4859). Blocks
// the run's thread while the converter works (up to 90 s); runs of several
// requests may overlap, each with its own work files.
class ExportExecutiveReportBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit ExportExecutiveReportBlock(workflow::WorkflowContext& context);
    ~ExportExecutiveReportBlock() override;
    static QString blockName() { return QStringLiteral("ExportExecutiveReport"); }
    bool run() override;

    // Whether the caller ("userId", "fetch") may see a record of the owner:
    // a "fetch" of two or more entries, or of one other than "selfonly",
    // sees everything; otherwise an ownerless record is for a caller without
    // an id (0) and another one only for its owner under "selfonly".
    bool getFetchPermission(const unsigned int& ownerId);

    // The whole file (":" paths are resources) as Latin-1 text in content;
    // false, content unchanged and DEBUG 4861, when it cannot be opened.
    static bool readingFileContent(const QString& path, QString& content);

    using BaseWorkflowBlock::sendChunk;
    // One piece of the PDF with the report's download headers; total is the
    // size of the whole PDF. Throws what sendRestMessage throws.
    void sendChunk(const QByteArray& data, const bool& last, qint64 total);

private:
    friend class ExportExecutiveReportBlockTestAccess;

    // The resources, the converter's waits and the clean-up pauses; tests
    // point them elsewhere and shorten them.
    QString m_arrowUpPath;
    QString m_arrowDownPath;
    QString m_stylePath;
    QString m_templatePath;
    int m_converterWaitMs = 30000;
    int m_removePauseMs = 3000;
};

} // namespace tesk::core

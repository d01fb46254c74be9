// The encryptability check of the blocks that protect an output again with
// its source's password, over a real status manager fed as our engine
// kernel's engines report.

#include "core/compression/abstractencryptblock.h"

#include "../status/statustestsupport.h"
#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "support/qtprinters.h"
#include "workflow/workflowcontext.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>

namespace tesk::core {

// Puts schema items the engines cannot report (upper-case ids) in place.
class CoreStatusManagerTestAccess
{
public:
    // Writes the two schema members directly instead of going through setEngineStatus, so the
    // items keep the exact spelling a case gives them. Both lists are replaced as a whole;
    // whatever the manager held before is gone.
    static void setSchemas(CoreStatusManager& manager, const QVariantList& documents, const QVariantList& archives)
    {
        {
            // The inner block ends this lock before the second one is taken, so the two mutexes
            // are never held together and no order between them has to be kept.
            std::unique_lock locker(manager.m_retainPasswordLock);
            manager.m_retainPasswordSchema = documents;
        }
        std::unique_lock locker(manager.m_compressionRetainPasswordLock);
        manager.m_compressionRetainPasswordSchema = archives;
    }
};

} // namespace tesk::core

namespace abstractencryptblock_test {

using tesk::core::CoreStatusManager;

// Reaches the check as the derived blocks do.
class CheckingBlock : public tesk::core::AbstractEncryptBlock
{
public:
    using AbstractEncryptBlock::AbstractEncryptBlock;
    // Needed to make the class concrete for the test, which calls check() and not run(), so the
    // returned false has no effect on a case.
    bool run() override { return false; }
    bool check(const QString& fileType, bool compression) { return _isFiletypeEncryptable(fileType, compression); }
};

// Groups as our engine kernel's file-type engine reports them: zip an
// archive type, pdf and docx document types.
const char* const GROUPS = R"({
    "A": {"description": "Archives", "types": [{"id": "zip", "description": "Zip archive", "extensions": "zip"}]},
    "D": {"description": "Documents", "types": [
        {"id": "pdf", "description": "Adobe PDF", "extensions": "pdf"},
        {"id": "docx", "description": "Word document", "extensions": "docx"}]}})";

// What the check finds when it looks for an engine. feed() turns Reported and UpperCaseIds into
// manager state, None leaves the manager as constructed, and NoStatusManager is handled by the
// test loop, which then leaves the service out.
enum class Engines {
    // zip in the archive list, pdf in the document list.
    Reported,
    // No compression engine: both lists hold only the placeholder.
    None,
    // Lists the engines cannot report: upper-case ids.
    UpperCaseIds,
    // No status manager registered at all.
    NoStatusManager,
};

// Must run before the check, on a manager that no earlier case has fed. The two values without a
// branch here deliberately change nothing.
void feed(CoreStatusManager& manager, Engines engines)
{
    if (engines == Engines::Reported) {
        // The types that can be encrypted come from the compression engine, while the file-type
        // engine's groups decide which list each one goes to. Both statuses are therefore given in
        // one call.
        QVariantMap compression = statustest::engineStatus(tesk::core::COMPRESSION_ENGINE);
        // docx is left out although GROUPS knows it as a document type. That makes it the example
        // of a known type that no engine can encrypt.
        compression.insert(tesk::ekm::status::encryptedSupportedTypes(), QStringList{"zip", "pdf"});
        manager.setEngineStatus(QString(), {{"compress_1_linux", compression},
                                            {"filetype_1_linux", statustest::engineStatus(tesk::core::FILETYPE_ENGINE,
                                                                                          "1.0", true, GROUPS)}});
    } else if (engines == Engines::UpperCaseIds) {
        // The "statictext" item stands for a heading among the switches. The mixed spelling of the
        // other two ids shows whether the comparison depends on case, and the archive list gets
        // just the placeholder.
        tesk::core::CoreStatusManagerTestAccess::setSchemas(
            manager, {QVariantMap{{"type", "statictext"}, {"id", "document_group"}},
                      QVariantMap{{"type", "bool"}, {"id", "SUPPORT_DOCX"}},
                      QVariantMap{{"type", "bool"}, {"id", "support_pdf-encrypted"}}},
            {CoreStatusManager::retainPasswordDefault});
    }
}

// Each setting is a switch of its own and also the prefix of its per-type switches: for pdf the
// sanitization form reads "ds.filescan.retain_password.support_pdf".
const QString DS = QStringLiteral("ds.filescan.retain_password");
const QString COMPRESSION = QStringLiteral("compression.compression_retain_password");

struct Case
{
    const char* name;
    Engines engines;
    QString fileType;
    bool compression;
    QVariantMap variables;
    // A refusal alone does not tell which condition caused it, so the log id below is compared
    // too: 3891 for the setting, 3892 for the engine, and no line for the per-type switch.
    bool expected;
    // The check's own log line, when it logs one.
    std::optional<quint64> logId;
    const char* logPart;
};

TEST(AbstractEncryptBlockTest, TheCheckNeedsTheSettingAnEngineAndThePerTypeSwitch)
{
    // Every condition that depends on variables holds here, so a refusal with this map comes from
    // the type or the engines. support_docx is on for that reason: the docx case must fail on the
    // engine, not on its switch.
    const QVariantMap allOn{{DS, true},
                            {DS + ".support_pdf", true},
                            {DS + ".support_zip", true},
                            {DS + ".support_docx", true},
                            {DS + ".support_pdf-encrypted", true},
                            {COMPRESSION, true},
                            {COMPRESSION + ".support_pdf", true},
                            {COMPRESSION + ".support_zip", true}};
    // Turns off the sanitization setting alone. The compression keys stay on, so the same map
    // refuses pdf in one form and accepts it in the other.
    QVariantMap dsOff = allOn;
    dsOff.insert(DS, false);
    QVariantMap pdfSwitchAbsent = allOn;
    pdfSwitchAbsent.remove(DS + ".support_pdf");
    QVariantMap pdfSwitchOff = allOn;
    pdfSwitchOff.insert(DS + ".support_pdf", false);
    // Holds the switch of the literal type and not that of pdf. Lower-case "pdf-encrypted" is
    // refused with it because the check reads support_pdf; upper-case "PDF-ENCRYPTED" is accepted
    // because it is not turned into pdf.
    const QVariantMap onlyPdfEncryptedSwitch{{DS, true}, {DS + ".support_pdf-encrypted", true}};

    // The cases also fix the order of the conditions. With both settings absent the answer is 3891
    // even for the supported zip, and a switch that is off is reached only after an engine was
    // found, so it leaves no 3892. Type lookup covers both lists in both forms: zip passes for
    // sanitization and pdf for compression.
    const QList<Case> cases = {
        {"an empty type, even with setting and engine", Engines::Reported, "", false, allOn, false, {}, nullptr},
        {"the sanitization setting off", Engines::Reported, "pdf", false, dsOff, false, 3891,
         "Retain password option is disabled"},
        {"the compression form of the same type", Engines::Reported, "pdf", true, dsOff, true, {}, nullptr},
        {"both settings absent", Engines::Reported, "zip", true, {}, false, 3891, "Retain password option is disabled"},
        {"pdf-encrypted asks for pdf", Engines::Reported, "pdf-encrypted", false, allOn, true, {}, nullptr},
        {"pdf-encrypted takes the switch of pdf", Engines::Reported, "pdf-encrypted", false, onlyPdfEncryptedSwitch,
         false, {}, nullptr},
        {"a refusal of pdf-encrypted names pdf", Engines::None, "pdf-encrypted", false, allOn, false, 3892,
         "file_type='pdf'"},
        {"upper-case PDF-ENCRYPTED is no alias", Engines::Reported, "PDF-ENCRYPTED", false, allOn, false, 3892,
         "file_type='PDF-ENCRYPTED'"},
        {"upper-case PDF-ENCRYPTED asks for support_pdf-encrypted", Engines::UpperCaseIds, "PDF-ENCRYPTED", false,
         onlyPdfEncryptedSwitch, true, {}, nullptr},
        {"upper-case PDF matches support_pdf", Engines::Reported, "PDF", false, allOn, true, {}, nullptr},
        {"an upper-case item id matches", Engines::UpperCaseIds, "docx", false, allOn, true, {}, nullptr},
        {"an archive-list type in the sanitization form", Engines::Reported, "zip", false, allOn, true, {}, nullptr},
        {"a document-list type in the compression form", Engines::Reported, "pdf", true, allOn, true, {}, nullptr},
        {"a type no engine supports", Engines::Reported, "docx", false, allOn, false, 3892, "file_type='docx'"},
        {"only placeholders, sanitization form", Engines::None, "zip", false, allOn, false, 3892, "file_type='zip'"},
        {"only placeholders, compression form", Engines::None, "pdf", true, allOn, false, 3892, "file_type='pdf'"},
        {"the placeholder's id is no type", Engines::None, "archive", true,
         QVariantMap{{COMPRESSION, true}, {COMPRESSION + ".unavailabletext_archive", true}}, false, 3892,
         "file_type='archive'"},
        {"the per-type switch absent", Engines::Reported, "pdf", false, pdfSwitchAbsent, false, {}, nullptr},
        {"the per-type switch off", Engines::Reported, "pdf", false, pdfSwitchOff, false, {}, nullptr},
        {"no status manager refuses", Engines::NoStatusManager, "pdf", false, allOn, false, 3892,
         "file_type='pdf'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new manager, registry and context for each case keep the lists and variables of one
        // case out of the next.
        CoreStatusManager manager;
        feed(manager, c.engines);
        tesk::ServiceRegistry services;
        if (c.engines != Engines::NoStatusManager)
            services.add<CoreStatusManager>(&manager);
        tesk::workflow::WorkflowContext context;
        context.m_services = &services;
        context.m_variables = c.variables;
        CheckingBlock block(context);

        // Capturing starts after feed(), so lines logged while the engine statuses are taken in
        // are not counted as the check's.
        testsupport::LogCapture capture;
        EXPECT_EQ(block.check(c.fileType, c.compression), c.expected);
        const QList<QString> lines = capture.sync();
        QList<QString> own;
        for (const QString& line : lines) {
            // Other lines may be logged meanwhile; just the two ids the check uses count, matched
            // at the end of the line where the id stands.
            if (line.endsWith(QLatin1String("[msgid: 3891]")) || line.endsWith(QLatin1String("[msgid: 3892]")))
                own.append(line);
        }
        if (c.logId) {
            // An assertion and not an expectation, because the lines below read own[0], which must
            // exist.
            ASSERT_EQ(own.size(), 1) << own.join('\n').toStdString();
            EXPECT_TRUE(own[0].contains(QStringLiteral("[msgid: %1]").arg(*c.logId))) << own[0].toStdString();
            EXPECT_TRUE(own[0].contains(QLatin1String("DEBUG"))) << own[0].toStdString();
            EXPECT_TRUE(own[0].contains(QLatin1String(c.logPart))) << own[0].toStdString();
        } else {
            // For a case without a log id even a correct answer fails if the check explains itself
            // with either id, which pins down the silent refusals.
            EXPECT_EQ(own, QList<QString>());
        }
        // The check only reads the run's variables.
        EXPECT_EQ(context.m_variables, c.variables);
    }
}

} // namespace abstractencryptblock_test

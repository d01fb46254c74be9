#pragma once

#include "core/engines/enginekernelframe.h"
#include "workflow/baseworkflowblock.h"

#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <optional>

// Converting the scan preferences that rules and workflow templates keep in
// an older form: the engine translates them through the engine kernel (1208)
// and the block writes its answer back into the stored schema configuration.
//
// "HandleScanPref" (options "engine", "prefschemaversion", "engineconfig",
// "engineinterfaceversion") runs on its workflow's thread; the conversion
// thread builds the block with the second constructor and calls doJob() on
// its own. The calling thread waits for the kernel and for the schema
// configuration's thread. Engine ids starting with "dlp" take the DLP
// conversion, those starting with "ds" the sanitization conversion; any
// other is skipped (DEBUG 3741, true). A missing engine kernel, schema configuration database or
// schema configuration fails the run (WARNING 4756).
//
// A save writes only over the configuration the block read (or last saved
// itself): when the stored text changed in between, or cannot be read, it
// writes nothing, logs a WARNING and fails, so another writer's change is
// never overwritten. The compare and the write run on the schema
// configuration's thread, where its own saves run. Nothing is thrown beyond
// the option reads; nothing goes into the context.
namespace tesk::core {

class HandleScanPrefBlockTestAccess;

class HandleScanPrefBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit HandleScanPrefBlock(tesk::workflow::WorkflowContext& context);
    // For a run outside any workflow: the four values as run() would read
    // them; declares no option.
    HandleScanPrefBlock(const QString& engineId, const QString& prefSchemaVersion, const QString& engineConfig,
                        const int& engineInterfaceVersion, tesk::workflow::WorkflowContext& context);
    ~HandleScanPrefBlock() override;
    static QString blockName() { return QStringLiteral("HandleScanPref"); }
    bool run() override;

    // The conversion for engineId: true when it is done or nothing was to do.
    bool doJob();

private:
    friend class HandleScanPrefBlockTestAccess;

    enum class Outcome { Failed, Unchanged, Converted };
    struct Reply
    {
        Outcome outcome = Outcome::Failed;
        int result = 0;
        QString prefOut;
    };
    // The messages of one level's request: kernel not answering, engine
    // failing, nothing changed; each names the list under policyKey.
    struct RequestMessages
    {
        enginekernel::FrameMessage notReceived;
        enginekernel::FrameMessage failed;
        enginekernel::FrameMessage unchanged;
        QString policyKey;
        bool withRequest = false;    // the failure names the request text
    };

    // One kernel request; a reply without "result" counts as SUCCESS, one
    // with a code the engine protocol does not know as FAILED.
    Reply requestConversion(const QString& prefIn, const QString& policyName, const RequestMessages& messages);
    // True with the engine's answer in prefOut; false with unchanged true
    // when the engine reported nothing to change, with it false on failure.
    bool sendHandleScanPrefTask(const QString& prefIn, const QString& policyName, QString& prefOut, bool& unchanged);

    // DLP side (handlescanprefdlp.cpp).
    bool handleDLPScanPref();
    // Writes the answer to the level's request into the list policyName of
    // the document; false, leaving the document, when the answer is not an
    // object of JSON-object texts or lacks an item that was sent.
    bool handleDLPResult(QVariantMap& document, int result, const QString& prefOut, const QString& policyName,
                         const QVariantMap& request);
    bool cleanUpDLPLegacyScanPref(QVariantMap& document, const QString& policyName);
    bool saveDLPConfig(const QVariantMap& document);
    QStringList coreOnlyFields() const;

    // Sanitization side (handlescanprefds.cpp).
    bool handleDSScanPref();
    // The advanced settings the rules and workflow templates keep.
    bool handleDSOldPref();
    // The engine's older configuration (a text or a map), for every rule.
    bool handleDSOldConfig(const QVariant& oldConfig);
    bool saveDSConfig(const QVariantMap& document);

    // Each item's converted preferences from the engine's answer; nullopt
    // (logged) when the answer is no object of JSON-object texts or lacks
    // an item of the request, so that no item loses what it had.
    std::optional<QMap<QString, QVariantMap>> convertedAnswer(const QString& prefOut, const QVariantList& items,
                                                              const QVariantMap& request,
                                                              const QString& policyName);

    // Whether the kernel and both schema configuration services are there.
    bool servicesPresent() const;
    // The stored configuration as a map (empty when none is stored or it is
    // no JSON object); keeps its text for the save's compare.
    QVariantMap readConfiguration();
    // The save procedure both sides share, with the side's messages.
    bool saveConfiguration(const QVariantMap& document, const enginekernel::FrameMessage& success,
                           Log::Level failureLevel, const enginekernel::FrameMessage& failure);

    QString engineId;
    QString prefSchemaVersion;
    QString engineConfig;
    int engineInterfaceVersion = 0;
    // The stored text the next save may replace: the one read, then the
    // one last saved.
    QString m_storedText;
};

} // namespace tesk::core

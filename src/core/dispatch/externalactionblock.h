#pragma once

#include "core/dispatch/cancellableblock.h"

#include <QtCore/QStringList>
#include <QtCore/QVariantMap>

#include <memory>

namespace tesk::core {

class EngineResultContainer;
class ScanDb;
struct ScanRequest;

// Runs the configured external actions that "externalAction" selects by
// "cmd_hash" (restricted by name to "actions" when given) on the stored file
// of the variable "file_id", one engine-kernel request each in name order, with the file's
// scan-result document (escaped "metadata" included) on standard input; waits
// "actionTimeout" minutes plus two seconds for the exit statuses and records
// each as the request's action ran ("name") or failed ("name failed"). The
// actions never change the verdict.
//
// Follows error only when no action could be sent (all refused or filtered
// out, or the request was cancelled while sending: answers of those already
// sent are then dropped); default otherwise, also when nothing was chosen or
// the request was cancelled before. Runs on the run's thread only; answers
// are handled inside the container's wait on that thread.
class ExternalActionBlock : public CancellableBlock
{
public:
    explicit ExternalActionBlock(workflow::WorkflowContext& context);
    ~ExternalActionBlock() override;
    static QString blockName() { return QStringLiteral("ExternalAction"); }
    bool run() override;

    // The map with every text value, in nested maps and lists too, written
    // with numeric character references for the characters a shell or a
    // parser could read as syntax (letters and digits stay; the hyphen
    // becomes "&#95;", the reference the configured programs decode). Keys,
    // numbers, booleans and null stay.
    static QVariantMap escape(QVariantMap&& map);
    // The text for a program's standard input: the document, with the
    // escaped metadata under "metadata" when the value is a non-empty map,
    // as compact JSON.
    static QString commandInput(QVariantMap document, const QVariant& metadata);
    // The name -> command pairs of the configured entries (cmd_hash ->
    // {"id": id, name: command}) that the hashes select; of two entries with
    // one name the later hash's wins. Unknown hashes are skipped.
    static QVariantMap chooseCommands(const QVariantMap& configured, const QStringList& hashes);
    // Minutes as the milliseconds an action may run: none for a negative or
    // unreadable time, at most what the wait (two seconds more) can take.
    static int actionTimeoutMs(float minutes);

private:
    // Null when no action was sent.
    std::shared_ptr<EngineResultContainer> sendActionRequest(const QVariantMap& actions);
    void processActionResults(std::shared_ptr<EngineResultContainer>& container);
    void handleResult(const QVariantMap& answer);
    void addAction(const QString& name, bool success);
    // The file's document with "extracted_files" for an archive.
    QVariantMap createMapWithExtracted(const ScanRequest& request) const;

    // Taken by run(); not owned.
    ScanDb* m_scanDb = nullptr;
    QString m_dataId;
    QStringList m_allowedActionNames;
    int m_actionTimeoutMs = 0;
    QStringList m_sentActions;
};

} // namespace tesk::core

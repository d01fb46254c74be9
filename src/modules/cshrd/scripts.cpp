/*
 * Assembles the Lua scripts from generated constants, shared helpers and a body each, and runs
 * them on the server by their SHA-1. The scripts are built once, on the first scriptOf call, and
 * stay unchanged. ScriptRunner::run loads a script before its first use, then calls it by hash and
 * falls back to the whole text when the server no longer knows it. A script's id minus the first
 * script id is its index both in the table and among the loaded flags, so ids must stay
 * consecutive.
 */
#include "scripts.h"

#include "common/extension/cshrdwire.h"
#include "common/foundation/util/verdict.h"

#include <hiredis/hiredis.h>

#include <QtCore/QCryptographicHash>
#include <QtCore/QFile>

#include <utility>

// Resources of a static library are only linked in when referenced.
static void initCshrdScriptResources()
{
    // The macro declares an external function, so it must be expanded outside any namespace;
    // inside one the name would not link.
    Q_INIT_RESOURCE(cshrd);
}

namespace tesk::cshrd {

namespace {

// A Lua string literal of the text; the wire names need no escape, but a
// name is never pasted into code unquoted.
QByteArray luaString(const QString& text)
{
    QByteArray literal("\"");
    for (const char c : text.toUtf8()) {
        // The text a"b becomes "a\"b"; without the backslash the quote would end the literal
        // early.
        if (c == '\\' || c == '"')
            literal += '\\';
        // A Lua literal in quotes cannot span lines, so a line break is written as a backslash and
        // n.
        if (c == '\n')
            literal += "\\n";
        else
            literal += c;
    }
    return literal + '"';
}

// The names and numbers every script may use, as Lua locals.
QByteArray constants()
{
    // The Lua code refers to the left-hand names, so renaming one here means changing the scripts
    // too. The list's fixed order keeps the text, and with it the SHA-1, the same each time it is
    // built.
    const QList<std::pair<const char*, QString>> names{
        {"ALL_LEVELS_ARCHIVE_NUMBER", field::allLevelsArchiveNumber()},
        {"ALL_LEVELS_ARCHIVE_SIZE", field::allLevelsArchiveSize()},
        {"OVERALL_VERDICT", field::overallVerdict()},
        {"OVERALL_VERDICT_PRIORITY", field::overallVerdictPriority()},
        {"OVERALL_ALLOWED", field::overallAllowed()},
        {"TOTAL_EXTRACTED_COUNT", field::totalExtractedCount()},
        {"DIRECT_CHILD_EXTRACTED_FILES", field::directChildExtractedFiles()},
        {"CHILD_FILES_COMPLETED", field::childFilesCompleted()},
        {"EXTRACTED_FILE_DETAILS", field::extractedFileDetails()},
        {"EXTRACTED_FILE_DETAILS_PRIORITY", field::extractedFileDetailsPriority()},
        {"WORST_DATA_ID", field::worstDataId()},
        {"WORST_REQUEST_ID", field::worstRequestId()},
        {"WORST_COUNT", field::worstCount()},
        {"ARCHIVE_BLOCKED_REASON", field::archiveBlockedReason()},
        {"THREAT_FOUND", field::threatFound()},
        {"THREAT_ITEMS", field::threatItems()},
        {"SANITIZE_FAILED", field::sanitizeFailed()},
        {"PREVENT_DATA_LEAK_FAILED", field::preventDataLeakFailed()},
        {"PARENT_ARCHIVE_DATA_ID", field::parentArchiveDataId()},
        {"REQUEST_STATIC", field::requestStatic()},
        {"REQUEST_ID", field::requestId()},
        {"BATCH_OPEN", field::batchOpen()},
        {"BATCH_PENDING", field::batchPending()},
        {"BATCH_HAS_FILES", field::batchHasFiles()},
        {"BATCH_VERDICT", field::batchVerdict()},
        {"BATCH_PRIORITY", field::batchPriority()},
        {"BATCH_BLOCKED", field::batchBlocked()},
    };
    const QList<std::pair<const char*, int>> numbers{
        {"LINKED_TO_BATCH", script::LinkedToBatch},
        {"UNKNOWN_PRIORITY", script::UnknownPriority},
        {"IN_PROGRESS_VERDICT", int(Verdict::InProgress)},
        {"FAILED_VERDICT", int(Verdict::Failed)},
        {"NOT_SCANNED_VERDICT", int(Verdict::NotScanned)},
        {"FOLDED_FAILED_VERDICT", int(FOLDED_FAILED_VERDICT)},
        {"FOLDED_FAILED_PRIORITY", FOLDED_FAILED_PRIORITY},
        {"FOLDED_NOT_SCANNED_VERDICT", int(FOLDED_NOT_SCANNED_VERDICT)},
        {"FOLDED_NOT_SCANNED_PRIORITY", FOLDED_NOT_SCANNED_PRIORITY},
    };
    QByteArray text;
    for (const auto& [name, value] : names)
        text += QByteArray("local ") + name + " = " + luaString(value) + '\n';
    // Numbers go in without quotes, so Lua compares them as numbers; a value that a script reads
    // from a hash is a string and needs tonumber first.
    for (const auto& [name, value] : numbers)
        text += QByteArray("local ") + name + " = " + QByteArray::number(value) + '\n';
    return text;
}

// A file that cannot be opened and an empty file both give empty bytes, which buildScripts treats
// as missing.
QByteArray resource(const QString& name)
{
    QFile file(QStringLiteral(":/cshrd/scripts/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QList<Script> buildScripts()
{
    initCshrdScriptResources();
    // The order matters: a Lua local is visible only to the code after it, so constants come
    // before helpers, and helpers before the body.
    const QByteArray prefix = constants() + resource(QStringLiteral("common.lua"));
    // Each entry is id, number of keys and body. Entries must stay in ascending id order without
    // gaps, because scriptOf picks them by position.
    const QList<std::tuple<int, int, QString>> bodies{
        {mid::CheckArchiveLimits, 1, QStringLiteral("checkarchivelimits.lua")},
        {mid::AddExtractedFile, 2, QStringLiteral("addextractedfile.lua")},
        {mid::FoldExtractedFile, 1, QStringLiteral("foldextractedfile.lua")},
        {mid::ChildrenCompleted, 1, QStringLiteral("childrencompleted.lua")},
        {mid::KeepExtractionDetails, 1, QStringLiteral("keepextractiondetails.lua")},
        {mid::LinkToBatch, 1, QStringLiteral("linktobatch.lua")},
        {mid::FileDoneInBatch, 1, QStringLiteral("filedoneinbatch.lua")},
    };
    QList<Script> scripts;
    const QByteArray helpers = resource(QStringLiteral("common.lua"));
    for (const auto& [mid, keyCount, name] : bodies) {
        const QByteArray body = resource(name);
        // A script missing from the build is left empty, and its calls fail.
        Script script{mid, keyCount, helpers.isEmpty() || body.isEmpty() ? QByteArray() : prefix + body, {}};
        // The hash must cover exactly the bytes sent to the server, which computes its own from
        // them; a change to the text after this line would make EVALSHA miss.
        script.sha1 = QCryptographicHash::hash(script.text, QCryptographicHash::Sha1).toHex();
        scripts.append(std::move(script));
    }
    return scripts;
}

// Only this error means that the script did not run at all, which is what makes a second attempt
// in run() harmless.
bool isNoScript(const redisReply* reply)
{
    return reply->type == REDIS_REPLY_ERROR && QByteArray(reply->str, int(reply->len)).startsWith("NOSCRIPT");
}

} // namespace

const Script* scriptOf(int mid)
{
    // Initialised once even when threads arrive together. The list is never changed afterwards, so
    // the returned pointers stay valid.
    static const QList<Script> scripts = buildScripts();
    // Ties the number of loaded flags to the id range, so adding an id at either end without
    // raising Count fails to compile.
    static_assert(ScriptRunner::Count == mid::FileDoneInBatch - mid::CheckArchiveLimits + 1);
    // With the first id at 2010, id 2012 gives index 2, the script of foldextractedfile.lua.
    const int index = mid - mid::CheckArchiveLimits;
    return index >= 0 && index < scripts.size() ? &scripts[index] : nullptr;
}

Reply ScriptRunner::run(ConnectionPool& pool, const Script& script, const QList<QByteArray>& keys,
                        const QList<QByteArray>& arguments, QString& error)
{
    std::atomic<bool>& loaded = m_loaded[size_t(script.mid - mid::CheckArchiveLimits)];
    // Two threads may both find the flag unset and load the script twice, which is harmless
    // because the server keeps it under the same hash.
    if (!loaded.load()) {
        Reply reply = pool.run({QByteArrayLiteral("SCRIPT"), QByteArrayLiteral("LOAD"), script.text}, error);
        // The flag stays unset after a failed load, so the next call tries again.
        if (!reply || reply->type == REDIS_REPLY_ERROR)
            return reply;
        loaded.store(true);
    }
    // The key count comes first and tells the server where keys end: keys k1, k2 and argument a
    // give 2, k1, k2, a.
    const QList<QByteArray> tail = QList<QByteArray>{QByteArray::number(keys.size())} + keys + arguments;
    Reply reply = pool.run(QList<QByteArray>{QByteArrayLiteral("EVALSHA"), script.sha1} + tail, error);
    // The flag is left set, because EVAL also stores the script and the next EVALSHA finds it
    // again.
    if (reply && isNoScript(reply.get()))
        reply = pool.run(QList<QByteArray>{QByteArrayLiteral("EVAL"), script.text} + tail, error);
    return reply;
}

} // namespace tesk::cshrd

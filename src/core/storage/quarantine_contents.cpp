// The quarantine service: the scrambled contents of stored files.
#include "core/storage/quarantine.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/logcategory.h"
#include "core/storage/filestoragewriter.h"
#include "core/storage/quarantine_p.h"

namespace tesk::core {

namespace {

// The most bytes one read hands out.
constexpr qint64 READ_CHUNK_SIZE = 1048576;

// finalizeFileWith() picks from these tables by position: entry 0 is logged at the start, entry 1
// when the writer gives no path, entry 2 on success.
constexpr int FINALIZE_MESSAGE_IDS[3] = {1187, 1188, 1189};
constexpr int FINALIZE_WITH_SALT_MESSAGE_IDS[3] = {4539, 4540, 4541};

// XORs the bytes in place with the salt from `position` on, wrapping at its
// end; returns the position after the last byte. Scrambling and
// unscrambling are the same.
qsizetype applySalt(QByteArray& bytes, const QByteArray& salt, qsizetype position)
{
    // Copies of a QByteArray share their buffer until the non-const data() detaches it, so
    // scrambling a copy leaves the caller's chunk as it was.
    char* const data = bytes.data();
    const char* const key = salt.constData();
    const qsizetype length = salt.size();
    // With a 32-byte salt, 5 bytes from position 30 use salt bytes 30, 31, 0, 1 and 2, and 3 is
    // returned for the next chunk. The position passed in must be below the salt's length; an
    // empty chunk returns it unchanged.
    for (qsizetype i = 0, size = bytes.size(); i < size; ++i) {
        data[i] = char(data[i] ^ key[position]);
        if (++position == length)
            position = 0;
    }
    return position;
}

Log::LogParameter fileIdParameter(const QString& fileId)
{
    return Log::createLogParameter(QStringLiteral("fileId"), fileId);
}

Log::LogParameter ownerParameter(const QString& owner)
{
    return Log::createLogParameter(QStringLiteral("owner"), owner);
}

} // namespace

bool Quarantine::addFile(const QuarantinedFile& file, const QString& owner, QString& path)
{
    TESK_LOG(Log::INFO, 1181, quarantineLogCategory(), QStringLiteral("Adding file to quarantine"),
             Log::createLogParameter(QStringLiteral("file_id"), file.id),
             Log::createLogParameter(QStringLiteral("data_id"), file.dataId));
    try {
        // Checked before anything is created, so a second writer using the same id fails here
        // without touching the first writer's file.
        if (storageWriter->isThereFileInProgress(file.id))
            throw Exception(QStringLiteral("File with same id already stored"), 0);
        if (!storageWriter->addToFile(file.id, owner, QByteArray(), nullptr, &path))
            throw Exception(QStringLiteral("Error adding file to storage inside quarantine"), 0);
        // A new file starts at salt byte 0, as every reader expects.
        forgetWritePosition(file.id);
        QString error;
        bool registered = false;
        // Registration can fail by returning false or by throwing. Both ways must remove the empty
        // file, or it would stay in progress and block its id at the check above.
        try {
            registered = priv->addFile(file, error);
        } catch (const Exception&) {
            storageWriter->removeFile(file.id);
            throw;
        }
        if (!registered) {
            storageWriter->removeFile(file.id);
            throw Exception(QStringLiteral("Error occurred registering file into quarantine: %1").arg(error), 0);
        }
        return true;
    } catch (const Exception& exception) {
        TESK_LOG(Log::ERROR, 1182, quarantineLogCategory(), QStringLiteral("Error adding new file to quarantine"),
                 Log::createLogParameter(QStringLiteral("file_id"), file.id),
                 Log::createLogParameter(QStringLiteral("data_id"), file.dataId),
                 Log::createLogParameter(QStringLiteral("reason"), exception.message()));
        return false;
    }
}

bool Quarantine::addToFile(const QString& fileId, const QString& owner, const QByteArray& data)
{
    try {
        // addFile() creates files through the same writer call that is used below, so without this
        // check a chunk for an unknown id could start a stored file that has no record.
        if (!storageWriter->isThereFileInProgress(fileId))
            throw Exception(QStringLiteral("No such file with the given id in quarantine"), 0);
        qsizetype position = 0;
        {
            // An id without an entry is at its first chunk and starts at 0. The lock covers the
            // map alone, so writers of different files do not wait here for each other's
            // scrambling; the chunks of one file must come in turn.
            std::lock_guard lock(writePositionsMutex);
            position = writePositions.value(fileId, 0);
        }
        QByteArray scrambled = data;
        position = applySalt(scrambled, salt, position);
        // Advanced only once the chunk is in: a refused chunk, such as
        // another owner's, must not shift the writer's later bytes.
        if (!storageWriter->addToFile(fileId, owner, scrambled))
            throw Exception(QStringLiteral("Error adding data to quarantined file"), 0);
        // With a 32-byte salt, a first chunk of 40 bytes stores 8 here; a following chunk of 10
        // bytes is scrambled from 8 on and stores 18.
        std::lock_guard lock(writePositionsMutex);
        writePositions.insert(fileId, position);
        return true;
    } catch (const Exception& exception) {
        TESK_LOG(Log::ERROR, 1186, quarantineLogCategory(), QStringLiteral("Error adding data to quarantined file"),
                 fileIdParameter(fileId), ownerParameter(owner),
                 Log::createLogParameter(QStringLiteral("reason"), exception.message()));
        return false;
    }
}

bool Quarantine::finalizeFile(const QString& fileId, const QString& owner)
{
    return finalizeFileWith(fileId, owner, FINALIZE_MESSAGE_IDS);
}

bool Quarantine::finalizeFileWithSalt(const QString& fileId, const QString& owner)
{
    return finalizeFileWith(fileId, owner, FINALIZE_WITH_SALT_MESSAGE_IDS);
}

bool Quarantine::finalizeFileWith(const QString& fileId, const QString& owner, const int messageIds[3])
{
    TESK_LOG(Log::DEBUG, messageIds[0], quarantineLogCategory(), QStringLiteral("Finalizing file"),
             fileIdParameter(fileId), ownerParameter(owner));
    const QString path = storageWriter->finalizeFile(fileId, owner);
    // Returning before the write position is forgotten means that a call by the wrong owner does
    // not disturb the one still writing.
    if (path.isEmpty()) {
        TESK_LOG(Log::ERROR, messageIds[1], quarantineLogCategory(), QStringLiteral("Error finalizing file"),
                 fileIdParameter(fileId), ownerParameter(owner));
        return false;
    }
    forgetWritePosition(fileId);
    // The database part reads only the id and the path when it finalizes, so the other fields stay
    // at their defaults.
    QuarantinedFile record;
    record.id = fileId;
    record.path = path;
    QString error;
    // An error text counts as a failure even when the call returned true.
    if (!priv->finalizeFile(record, error) || !error.isEmpty()) {
        // No record names the file, so nothing could ever read it; the
        // writer's caller removes the record and may store the id again.
        storageWriter->removeFileFromStorage(fileId);
        return false;
    }
    TESK_LOG(Log::INFO, messageIds[2], quarantineLogCategory(), QStringLiteral("File successfully quarantined"),
             fileIdParameter(fileId), Log::createLogParameter(QStringLiteral("path"), path));
    return true;
}

void Quarantine::forgetWritePosition(const QString& fileId)
{
    std::lock_guard lock(writePositionsMutex);
    writePositions.remove(fileId);
}

bool Quarantine::readFromFile(const QString& fileId, const QString& owner, QByteArray& data, bool& last,
                              bool anyInstance)
{
    last = false;
    // This instance's record first: another instance may hold the same file
    // id, and only this instance's files can be read here.
    QuarantinedFile record;
    bool found = priv->getQuarantinedFileByFileId(fileId, &record, false);
    if (!found && anyInstance)
        found = priv->getQuarantinedFileByFileId(fileId, &record, true) && record.nasFile;
    if (!found) {
        TESK_LOG(Log::ERROR, 1183, quarantineLogCategory(), QStringLiteral("Can't find quarantined file"),
                 fileIdParameter(fileId), ownerParameter(owner));
        return false;
    }

    std::shared_ptr<ReadFileInfo> state;
    {
        std::lock_guard lock(readFilesMutex);
        // A new owner gets an empty pointer, filled under the same lock, so no other thread meets
        // a null entry. The reference must not be used after the lock is released; the copy in
        // state keeps the file alive if abortFileReading() takes the entry out during the read.
        std::shared_ptr<ReadFileInfo>& entry = readFiles[owner];
        if (!entry)
            entry = std::make_shared<ReadFileInfo>();
        state = entry;
    }
    // A new state has an empty id, so its first call opens the file here; later calls for the same
    // id go on from the file's current offset.
    if (state->fileId != fileId || !state->file) {
        if (!state->fileId.isEmpty() && state->file && state->file->isOpen()) {
            TESK_LOG(Log::WARNING, 1184, quarantineLogCategory(),
                     QStringLiteral("File was still open when started reading from another"), fileIdParameter(fileId),
                     Log::createLogParameter(QStringLiteral("oldFileId"), state->fileId), ownerParameter(owner));
            state->file->close();
        }
        state->fileId = fileId;
        state->file = QSharedPointer<QFile>::create(record.path);
        if (!state->file->open(QIODevice::ReadOnly)) {
            TESK_LOG(Log::ERROR, 1185, quarantineLogCategory(), QStringLiteral("Can't open quarantined file"),
                     fileIdParameter(fileId), ownerParameter(owner),
                     Log::createLogParameter(QStringLiteral("path"), record.path));
            return false;
        }
        state->saltPosition = 0;
    }

    data.clear();
    // A file whose opening failed keeps its state, so a repeated call for the same id ends here
    // until the owner aborts or asks for another file.
    if (!state->file->isOpen())
        return false;
    data = state->file->read(READ_CHUNK_SIZE);
    // Without this a reader that reads until the last chunk would go on
    // getting empty chunks for ever.
    if (state->file->error() != QFileDevice::NoError) {
        TESK_LOG(Log::ERROR, 1194, quarantineLogCategory(), QStringLiteral("Could not read quarantined file"),
                 fileIdParameter(fileId), ownerParameter(owner),
                 Log::createLogParameter(QStringLiteral("path"), record.path),
                 Log::createLogParameter(QStringLiteral("error"), state->file->errorString()));
        data.clear();
        return false;
    }
    // Checked after the read, so a file of exactly 1 MiB ends with its first chunk and an empty
    // file gives one empty chunk with last set.
    if (state->file->atEnd()) {
        state->file->close();
        last = true;
    }
    // The position carries over between calls: with a 7-byte salt, a full chunk of 1048576 bytes
    // ends at position 4, and the next chunk must start there.
    state->saltPosition = applySalt(data, salt, state->saltPosition);
    if (last)
        dropReadState(owner, state);
    return true;
}

void Quarantine::abortFileReading(const QString& fileId, const QString& owner)
{
    // Erasing only drops the map's hold; the file closes once a call still reading from it has let
    // go too. An owner that has moved on to another file keeps its state.
    std::lock_guard lock(readFilesMutex);
    const auto entry = readFiles.constFind(owner);
    if (entry != readFiles.constEnd() && (*entry)->fileId == fileId)
        readFiles.erase(entry);
}

// Compares the pointer and not the file id: the entry may have been removed and replaced since the
// caller took its copy, and a newer state must stay in the map.
void Quarantine::dropReadState(const QString& owner, const std::shared_ptr<ReadFileInfo>& state)
{
    std::lock_guard lock(readFilesMutex);
    const auto entry = readFiles.constFind(owner);
    if (entry != readFiles.constEnd() && *entry == state)
        readFiles.erase(entry);
}

} // namespace tesk::core

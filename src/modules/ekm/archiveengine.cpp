#include "archiveengine.h"

#include "archivesupport.h"
#include "filetypeengine.h"
#include "resourcestore.h"

#include "common/extension/ekmwire.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <archive.h>
#include <archive_entry.h>

#include <unistd.h>

namespace tesk::ekm {

namespace {

constexpr size_t dataBlockSize = 256 * 1024;

// Of the formats this libarchive reads, only zip's encryption can be undone.
bool decryptable(struct archive* a)
{
    return (archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_ZIP;
}

// The result for a reader that failed after entriesRead entries.
int failureResult(const ArchiveReader& reader, quint64 entriesRead)
{
    if (reader.timedOut())
        return extract::Timeout;
    if (reader.passExceeded())
        return extract::ExceedMaxSize;
    struct archive* a = reader.get();
    if (entriesRead == 0 && archive_format(a) == 0)
        return extract::NotArchive;
    if (!decryptable(a) && archive_read_has_encrypted_entries(a) > 0)
        return extract::UnsupportedArchive;
    return extract::CorruptedArchive;
}

QString entryText(const char* utf8, const char* local)
{
    if (utf8)
        return QString::fromUtf8(utf8);
    return local ? QString::fromLocal8Bit(local) : QString();
}

QString linkInfo(bool hardLink, const QString& target)
{
    QJsonObject object;
    object.insert(hardLink ? key::hardlink() : key::symlink(), true);
    object.insert(key::target(), target);
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

enum class Trial { Fits, Wrong, Failed };

// Whether the passphrase reads the whole data of the entry at the index;
// Failed when the reader's limits stopped it (the reader tells which).
Trial tryPassword(ArchiveReader& reader, bool raw, const QByteArray& passphrase, quint64 index)
{
    const auto failed = [&] { return reader.timedOut() || reader.passExceeded() ? Trial::Failed : Trial::Wrong; };
    if (!reader.open(raw, passphrase))
        return failed();
    struct archive* a = reader.get();
    struct archive_entry* entry = nullptr;
    std::vector<char> block(dataBlockSize);
    for (quint64 i = 0; i <= index; ++i) {
        if (archive_read_next_header(a, &entry) < ARCHIVE_WARN)
            return failed();
        if (i < index && !reader.skipData(block))
            return failed();
    }
    return reader.skipData(block) ? Trial::Fits : failed();
}

} // namespace

struct ArchiveEngine::Session
{
    QString name;
    quint64 maxSize = 0;
    // Guarded by the engine's m_mutex: when it was last used and how many of
    // its requests are pending.
    SteadyClock::time_point lastUsed = SteadyClock::now();
    int pending = 0;

    std::mutex mutex; // held by the one request at work; guards everything below
    WorkLimit limit;
    int fd = -1;
    bool raw = false;
    QString password;
    std::unique_ptr<ArchiveReader> reader;
    quint64 written = 0;
    quint64 entries = 0;
    // The current entry's data is not read to its end yet.
    bool entryOpen = false;
    bool finished = false;
    std::vector<char> block;

    ~Session()
    {
        reader.reset();
        if (fd >= 0)
            ::close(fd);
    }
};

// Marks one request of a session as pending while its work exists, whether
// the work runs or is dropped unrun.
class ArchiveEngine::Use
{
public:
    Use(ArchiveEngine& engine, std::shared_ptr<Session> session)
        : m_engine(engine)
        , m_session(std::move(session))
    {
        ++m_session->pending;
    }
    ~Use()
    {
        std::lock_guard lock(m_engine.m_mutex);
        --m_session->pending;
        m_session->lastUsed = SteadyClock::now();
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

private:
    ArchiveEngine& m_engine;
    const std::shared_ptr<Session> m_session;
};

ArchiveEngine::ArchiveEngine(ResourceStore& store, const ArchiveLimits& limits)
    : m_store(store)
    , m_limits(limits)
{
}

void ArchiveEngine::expireIdle()
{
    const auto now = SteadyClock::now();
    const auto idle = std::chrono::milliseconds(qMin(m_limits.sessionIdleMs, longestTimeoutMs));
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        const Session& session = *it.value();
        if (session.pending == 0 && now - session.lastUsed >= idle)
            it = m_sessions.erase(it);
        else
            ++it;
    }
}

ArchiveEngine::~ArchiveEngine() = default;

QString ArchiveEngine::engineId()
{
    return QStringLiteral("archive_1_linux");
}

QVariantMap ArchiveEngine::statusMap()
{
    QJsonObject features;
    features.insert(status::extractionSupport(), QJsonArray::fromStringList(readableArchiveTypes()));
    return {
        {status::engineType(), 0},
        {status::engineName(), QStringLiteral("Archive extractor")},
        {status::engineVersion(), archiveLibraryVersion()},
        {status::databaseVersion(), archiveLibraryVersion()},
        {status::definitionTime(), quint64(0)},
        {status::engineFeatures(), QString::fromUtf8(QJsonDocument(features).toJson(QJsonDocument::Compact))},
        {status::engineInterfaceVersion(), engineInterfaceVersion},
        {status::active(), true},
    };
}

QString ArchiveEngine::book(const QVariantMap& input, quint64 timeoutMs, BookingPool::Work& work)
{
    const QString type = input.value(key::type()).toString();
    const QString name = input.value(key::name()).toString();
    const auto deadline = deadlineAfter(timeoutMs);
    if (name.isEmpty())
        return QStringLiteral("Cannot take archive request \"%1\": its \"name\" is empty").arg(shownId(type));

    if (type == archive::open()) {
        std::shared_ptr<Descriptor> file;
        try {
            file = std::make_shared<Descriptor>(m_store.open(input.value(key::fileId()).toString()).release());
        } catch (const StoreError& e) {
            return e.text;
        }
        auto session = std::make_shared<Session>();
        session->name = name;
        session->maxSize = input.value(key::maxSize()).toULongLong();
        std::shared_ptr<Use> use;
        {
            std::lock_guard lock(m_mutex);
            expireIdle();
            if (m_sessions.contains(name))
                return QStringLiteral("Cannot open archive \"%1\": it is open already").arg(shownId(name));
            if (quint64(m_sessions.size()) >= m_limits.maxSessions)
                return QStringLiteral("Cannot open archive \"%1\": %2 archives are open already")
                    .arg(shownId(name))
                    .arg(m_sessions.size());
            m_sessions.insert(name, session);
            use = std::make_shared<Use>(*this, session);
        }
        const QStringList passwords = input.value(key::passwords()).toStringList();
        work = [this, session, file, passwords, deadline, use](const std::atomic<bool>& stop) {
            std::lock_guard lock(session->mutex);
            session->limit = {deadline, &stop};
            session->fd = file->release();
            QVariantMap answer = open(session, passwords);
            if (answer.value(key::result()).toInt() != extract::Ok)
                forget(session);
            return answer;
        };
        return QString();
    }

    std::shared_ptr<Session> session;
    std::shared_ptr<Use> use;
    {
        std::lock_guard lock(m_mutex);
        expireIdle();
        const auto found = m_sessions.constFind(name);
        if (found == m_sessions.cend())
            return QStringLiteral("Cannot find open archive \"%1\"").arg(shownId(name));
        session = found.value();
        if (type == archive::stop())
            m_sessions.remove(name);
        else
            use = std::make_shared<Use>(*this, session);
    }
    if (type == archive::next()) {
        work = [this, session, deadline, use](const std::atomic<bool>& stop) {
            std::lock_guard lock(session->mutex);
            session->limit = {deadline, &stop};
            return next(*session);
        };
    } else if (type == archive::password()) {
        work = [session, use](const std::atomic<bool>&) {
            QElapsedTimer clock;
            clock.start();
            std::lock_guard lock(session->mutex);
            return taskAnswer(extract::Ok, QString(), clock, {{key::password(), session->password}});
        };
    } else if (type == archive::stop()) {
        work = [session](const std::atomic<bool>&) {
            QElapsedTimer clock;
            clock.start();
            std::lock_guard lock(session->mutex);
            session->reader.reset();
            return taskAnswer(extract::Ok, QString(), clock);
        };
    } else {
        return QStringLiteral("Cannot take archive request \"%1\": unknown type").arg(shownId(type));
    }
    return QString();
}

void ArchiveEngine::forget(const std::shared_ptr<Session>& session)
{
    std::lock_guard lock(m_mutex);
    const auto found = m_sessions.find(session->name);
    if (found != m_sessions.end() && found.value() == session)
        m_sessions.erase(found);
}

QVariantMap ArchiveEngine::open(const std::shared_ptr<Session>& session, const QStringList& passwords)
{
    QElapsedTimer clock;
    clock.start();
    const WorkLimit* limit = &session->limit;
    const auto newReader = [&] { return std::make_unique<ArchiveReader>(session->fd, limit, m_limits.maxPassBytes); };
    std::vector<char> block(dataBlockSize);

    // One pass over the headers, without a password: entries, declared
    // sizes and the first encrypted entry.
    auto reader = newReader();
    bool opened = reader->open(false, {});
    if (!opened && !reader->timedOut() && archive_format(reader->get()) == 0
        && archive_filter_count(reader->get()) > 1) {
        // A compressed stream of something that is no archive: one entry.
        reader = newReader();
        session->raw = true;
        opened = reader->open(true, {});
    }
    if (!opened)
        return taskAnswer(failureResult(*reader, 0), reader->errorText(), clock);
    struct archive* a = reader->get();
    quint64 count = 0;
    quint64 size = 0;
    qint64 firstEncrypted = -1;
    for (;;) {
        struct archive_entry* entry = nullptr;
        const int read = archive_read_next_header(a, &entry);
        if (read == ARCHIVE_EOF)
            break;
        if (read < ARCHIVE_WARN)
            return taskAnswer(failureResult(*reader, count), reader->errorText(), clock);
        if (++count > maxEntries)
            return taskAnswer(extract::ExceedMaxNumber,
                              QStringLiteral("The archive holds more than %1 entries").arg(maxEntries), clock);
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0)
            size += quint64(archive_entry_size(entry));
        if (archive_entry_is_encrypted(entry) && firstEncrypted < 0) {
            if (!decryptable(a))
                return taskAnswer(extract::UnsupportedArchive,
                                  QStringLiteral("Cannot decrypt entries of format \"%1\"")
                                      .arg(QString::fromLatin1(archive_format_name(a))),
                                  clock);
            firstEncrypted = qint64(count - 1);
        }
        // A zip's reader skips data by seeking in the file: its entries are
        // unpacked once, by "next", and damaged data shows at the entry that
        // holds it. Encrypted data cannot be read without its password; only
        // zip gets here with it. Other formats are read through, block by
        // block, as skipping them unpacks them all the same.
        const bool skipped = decryptable(a) ? archive_read_data_skip(a) >= ARCHIVE_WARN : reader->skipData(block);
        if (!skipped)
            return taskAnswer(failureResult(*reader, count), reader->errorText(), clock);
    }

    QByteArray passphrase;
    if (firstEncrypted >= 0) {
        bool found = false;
        for (const QString& candidate : passwords) {
            if (candidate.isEmpty())
                continue;
            const auto trialReader = newReader();
            const Trial trial = tryPassword(*trialReader, session->raw, candidate.toUtf8(), quint64(firstEncrypted));
            if (trial == Trial::Failed)
                return taskAnswer(failureResult(*trialReader, count), trialReader->errorText(), clock);
            if (trial == Trial::Fits) {
                session->password = candidate;
                passphrase = candidate.toUtf8();
                found = true;
                break;
            }
        }
        if (!found)
            return taskAnswer(extract::Password, QStringLiteral("No password fits the encrypted entries"), clock);
    }

    session->reader = newReader();
    if (!session->reader->open(session->raw, passphrase))
        return taskAnswer(failureResult(*session->reader, 0), session->reader->errorText(), clock);
    session->block.resize(dataBlockSize);
    return taskAnswer(extract::Ok, QString(), clock,
                      {{key::extractedFiles(), count}, {key::extractedSize(), size}});
}

QVariantMap ArchiveEngine::next(Session& session)
{
    QElapsedTimer clock;
    clock.start();
    if (!session.reader)
        return taskAnswer(extract::Error, QStringLiteral("Archive \"%1\" is not open").arg(shownId(session.name)),
                          clock);
    if (session.finished)
        return taskAnswer(extract::NoMoreFile, QString(), clock);
    ArchiveReader& reader = *session.reader;
    struct archive* a = reader.get();
    // What an earlier entry left unread is read here, block by block, as
    // the next header would otherwise skip it in one call.
    if (session.entryOpen && !reader.skipData(session.block)) {
        session.finished = true;
        return taskAnswer(failureResult(reader, session.entries), reader.errorText(), clock);
    }
    session.entryOpen = false;
    struct archive_entry* entry = nullptr;
    const int read = archive_read_next_header(a, &entry);
    if (read == ARCHIVE_EOF) {
        session.finished = true;
        return taskAnswer(extract::NoMoreFile, QString(), clock);
    }
    if (read < ARCHIVE_WARN) {
        session.finished = true;
        return taskAnswer(failureResult(reader, session.entries), reader.errorText(), clock);
    }
    if (++session.entries > maxEntries) {
        session.finished = true;
        return taskAnswer(extract::ExceedMaxNumber,
                          QStringLiteral("The archive holds more than %1 entries").arg(maxEntries), clock);
    }

    const QString name = entryText(archive_entry_pathname_utf8(entry), archive_entry_pathname(entry));
    QVariantMap reported{{key::fileName(), name},
                         {key::fileSize(), quint64(0)},
                         {key::isDir(), false},
                         {key::resourceId(), QString()},
                         {key::extraInfo(), QString()}};
    session.entryOpen = true;
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
        reported.insert(key::isDir(), true);
        return taskAnswer(extract::Ok, QString(), clock, reported);
    }

    // The entry's bytes come block by block; a link's are its target text,
    // held here until written.
    const char* hardTarget = archive_entry_hardlink_utf8(entry);
    const char* hardLocal = archive_entry_hardlink(entry);
    const bool hardLink = hardTarget || hardLocal;
    const bool link = type == AE_IFLNK || hardLink;
    const QString target = !link    ? QString()
                         : hardLink ? entryText(hardTarget, hardLocal)
                                    : entryText(archive_entry_symlink_utf8(entry), archive_entry_symlink(entry));
    const QByteArray targetBytes = target.toUtf8();
    bool targetWritten = false;
    const auto nextBlock = [&](const char*& data) -> la_ssize_t {
        if (link) {
            data = targetBytes.constData();
            const la_ssize_t n = targetWritten ? 0 : targetBytes.size();
            targetWritten = true;
            return n;
        }
        data = session.block.data();
        const la_ssize_t n = reader.readData(session.block);
        if (n == 0)
            session.entryOpen = false;
        return n;
    };

    int result = link ? extract::FastSymlink : extract::Ok;
    QString error;
    quint64 size = 0;
    QString resourceId;
    try {
        resourceId = m_store.create();
        for (;;) {
            const char* data = nullptr;
            const la_ssize_t n = nextBlock(data);
            if (n == 0)
                break;
            if (n < 0) {
                result = reader.timedOut()                       ? extract::Timeout
                       : reader.passExceeded()                  ? extract::ExceedMaxSize
                       : archive_entry_is_data_encrypted(entry) ? extract::Password
                                                                : extract::CorruptedArchive;
                error = reader.errorText();
                break;
            }
            if (session.written + quint64(n) > session.maxSize) {
                result = extract::ExceedMaxSize;
                error = QStringLiteral("The extracted bytes of archive \"%1\" exceed \"max_size\" %2")
                            .arg(shownId(session.name))
                            .arg(session.maxSize);
                break;
            }
            m_store.append(resourceId, QByteArray::fromRawData(data, n));
            session.written += quint64(n);
            size += quint64(n);
            if (session.limit.expired()) {
                result = extract::Timeout;
                error = QStringLiteral("timed out");
                break;
            }
        }
        m_store.close(resourceId);
    } catch (const StoreError& e) {
        result = extract::Error;
        error = e.text;
    }
    if (result != extract::Ok && result != extract::FastSymlink) {
        if (!resourceId.isEmpty())
            m_store.discard(resourceId);
        return taskAnswer(result, error, clock, reported);
    }
    reported.insert(key::fileSize(), size);
    reported.insert(key::resourceId(), resourceId);
    if (link)
        reported.insert(key::extraInfo(), linkInfo(hardLink, target));
    return taskAnswer(result, QString(), clock, reported);
}

} // namespace tesk::ekm

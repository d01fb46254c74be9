#include "modules/ekm/resourcestore.h"

#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>

#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Ids come from a pool each thread refills: every id is a store name, and
// none repeats, within a thread across many refills or between threads.
TEST(ResourceStoreIdTest, IdsAreStoreNamesAndNeverRepeatAcrossThreadsAndRefills)
{
    constexpr int threads = 8;
    constexpr int perThread = 1000;
    std::vector<QStringList> made(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&made, t] {
            for (int i = 0; i < perThread; ++i)
                made[size_t(t)].append(tesk::ekm::ResourceStore::newId());
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    QSet<QString> seen;
    for (const QStringList& ids : made) {
        for (const QString& id : ids) {
            ASSERT_TRUE(tesk::ekm::ResourceStore::isStoreName(id)) << qPrintable(id);
            ASSERT_FALSE(seen.contains(id)) << qPrintable(id);
            seen.insert(id);
        }
    }
    EXPECT_EQ(seen.size(), threads * perThread);
    // Every hexadecimal digit turns up in every position: no byte of the
    // pool is handed out as left over (cleared) rather than drawn.
    for (int position = 0; position < 32; ++position) {
        QSet<QChar> digits;
        for (const QString& id : made.front())
            digits.insert(id.at(position));
        EXPECT_EQ(digits.size(), 16) << position;
    }
}

namespace {

using tesk::ekm::Descriptor;
using tesk::ekm::ResourceStore;

// The bytes from the descriptor's offset to the end, by read().
QByteArray readOn(int fd)
{
    QByteArray bytes;
    char block[256];
    for (int i = 0; i < 64; ++i) {
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n <= 0)
            break;
        bytes.append(block, qsizetype(n));
    }
    return bytes;
}

class ResourceStoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_folder.isValid());
        m_folderFd = ::open(QFile::encodeName(m_folder.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(m_folderFd, 0);
        m_store = std::make_unique<ResourceStore>(m_folderFd, m_folder.path());
    }

    void TearDown() override
    {
        m_store.reset();
        if (m_folderFd >= 0)
            ::close(m_folderFd);
    }

    // A closed upload of the bytes.
    QString upload(const QByteArray& bytes)
    {
        const QString id = m_store->create();
        m_store->append(id, bytes);
        m_store->close(id);
        return id;
    }

    QTemporaryDir m_folder;
    int m_folderFd = -1;
    std::unique_ptr<ResourceStore> m_store;
};

} // namespace

// A reader that moves the offset gets the store's descriptor only while no
// other such reader holds it; the next one gets it once the first lets go,
// and each reads the whole file from where it seeks.
TEST_F(ResourceStoreTest, TheOffsetOfAnUploadIsSharedWithOneReaderAtATime)
{
    const QByteArray bytes = QByteArray("offset ").repeated(100);
    const QString id = upload(bytes);

    std::shared_ptr<Descriptor> first = m_store->shareOffset(id);
    ASSERT_TRUE(first);
    EXPECT_FALSE(m_store->shareOffset(id)) << "a second reader shared the offset the first one moves";
    ASSERT_EQ(::lseek(first->get(), 0, SEEK_SET), 0);
    EXPECT_EQ(readOn(first->get()), bytes);
    // Readers at offsets are not held up by it.
    const std::shared_ptr<const ResourceStore::Held> positional = m_store->hold(id);
    char head[7] = {};
    ASSERT_EQ(::pread(positional->fd, head, sizeof head, 0), ssize_t(sizeof head));
    EXPECT_EQ(QByteArray(head, sizeof head), bytes.left(7));

    std::shared_ptr<Descriptor> copy = first;
    first.reset();
    EXPECT_FALSE(m_store->shareOffset(id)) << "the offset went back while a copy of its holder was left";
    const int held = copy->get();
    EXPECT_GE(held, 0);
    copy.reset();
    EXPECT_EQ(::fcntl(held, F_GETFD), -1) << "the shared descriptor was left open";

    const std::shared_ptr<Descriptor> next = m_store->shareOffset(id);
    ASSERT_TRUE(next);
    ASSERT_EQ(::lseek(next->get(), 0, SEEK_SET), 0);
    EXPECT_EQ(readOn(next->get()), bytes);
}

// An upload still taking chunks (its appends move the offset) and a file the
// store did not create are not shared; their readers open their own.
TEST_F(ResourceStoreTest, TheOffsetIsNotSharedWhileChunksComeOrOfAFileTheStoreDidNotCreate)
{
    const QString open = m_store->create();
    m_store->append(open, "first");
    EXPECT_FALSE(m_store->shareOffset(open));
    m_store->append(open, " second");
    m_store->close(open);
    const std::shared_ptr<Descriptor> closed = m_store->shareOffset(open);
    ASSERT_TRUE(closed);
    ASSERT_EQ(::lseek(closed->get(), 0, SEEK_SET), 0);
    EXPECT_EQ(readOn(closed->get()), "first second");

    const QString path = m_folder.filePath(QStringLiteral("local"));
    QFile local(path);
    ASSERT_TRUE(local.open(QIODevice::WriteOnly));
    local.write("local bytes");
    local.close();
    const QString registered = m_store->addLocal(path, false);
    EXPECT_FALSE(m_store->shareOffset(registered));
    const Descriptor own = m_store->open(registered);
    EXPECT_EQ(readOn(own.get()), "local bytes");
}

namespace {

// The file's first bytes, read at offset 0.
QByteArray preadAll(int fd)
{
    char block[256];
    const ssize_t n = ::pread(fd, block, sizeof block, 0);
    return n > 0 ? QByteArray(block, qsizetype(n)) : QByteArray();
}

} // namespace

// A reader that holds the store's descriptor is told the size only while
// nothing but the store could change it and the store no longer does: an
// upload in memory that takes no more chunks. Once it lies under its path, or
// for a registered file, the reader asks the file.
TEST_F(ResourceStoreTest, AHeldFileCarriesItsSizeOnlyWhileNothingCanChangeIt)
{
    const QString id = m_store->create();
    m_store->append(id, "first");
    EXPECT_FALSE(m_store->hold(id)->size) << "a size was given while chunks still came";
    m_store->append(id, " second");
    m_store->close(id);
    const std::shared_ptr<const ResourceStore::Held> closed = m_store->hold(id);
    ASSERT_TRUE(closed->size);
    EXPECT_EQ(*closed->size, 12u);
    EXPECT_EQ(m_store->size(id), 12u);
    EXPECT_EQ(preadAll(closed->fd), "first second");

    // Written out for a reader of its path: the number the holder reads
    // names the file on disk now, with the same bytes.
    const QString path = m_store->path(id);
    EXPECT_FALSE(m_store->hold(id)->size) << "a size was given for a file others can write by its path";
    EXPECT_EQ(preadAll(closed->fd), "first second");
    QFile outside(path);
    ASSERT_TRUE(outside.open(QIODevice::Append));
    outside.write(" third");
    outside.close();
    EXPECT_EQ(m_store->size(id), 18u) << "the size of a file under its path was not asked of the file";

    const QString localPath = m_folder.filePath(QStringLiteral("local"));
    QFile local(localPath);
    ASSERT_TRUE(local.open(QIODevice::WriteOnly));
    local.write("local bytes");
    local.close();
    const std::shared_ptr<const ResourceStore::Held> registered = m_store->hold(m_store->addLocal(localPath, false));
    EXPECT_FALSE(registered->size);
    EXPECT_EQ(preadAll(registered->fd), "local bytes");
}

// A held file outlives its ids: its descriptor stays open and a created
// file stays in the folder until the last holder lets go, and then both go.
TEST_F(ResourceStoreTest, AHeldFileGoesWithItsLastHolderOnceItsIdsAreGone)
{
    const QString id = upload("held bytes");
    const QString path = m_store->path(id);
    std::shared_ptr<const ResourceStore::Held> held = m_store->hold(id);
    const int fd = held->fd;
    m_store->destroyResource(id);
    EXPECT_FALSE(m_store->contains(id));
    EXPECT_EQ(preadAll(fd), "held bytes");
    EXPECT_TRUE(QFile::exists(path)) << "the file left its folder while a reader held it";
    held.reset();
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the descriptor was left open after its last holder";
    EXPECT_FALSE(QFile::exists(path)) << "the file stayed after its ids and its last holder went";
}

// The file-type engine's detection beside the two full passes of libmagic
// it stands in for (the MIME type, then the description of a known type),
// in the same run, on files of fresh random bytes and a few other kinds.
//
//   scripts/bench filetype [--rounds N] [--seconds S]
//
// Each round times both ways over the same files in turn, so that the load
// of a shared machine falls on both alike; the figures are the medians of
// the rounds, in microseconds per file.

#include "modules/ekm/filetypeengine.h"
#include "modules/ekm/filetypepasses.h"

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QRandomGenerator>
#include <QtCore/QTemporaryDir>

#include <magic.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using tesk::ekm::test::twoPassAnswer;
using Clock = std::chrono::steady_clock;

QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    return bytes;
}

struct Body
{
    const char* name;
    std::function<QByteArray()> make;
};

// Microseconds per call of the detection over the files, repeated for about
// the given time.
double microsPerFile(const std::vector<int>& fds, double seconds, const std::function<void(int)>& detect)
{
    long calls = 0;
    const Clock::time_point begin = Clock::now();
    const Clock::time_point end = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    Clock::time_point now = begin;
    while (now < end) {
        for (const int fd : fds)
            detect(fd);
        calls += long(fds.size());
        now = Clock::now();
    }
    return std::chrono::duration<double, std::micro>(now - begin).count() / double(calls);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    int rounds = 5;
    double seconds = 0.4;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--seconds") == 0)
            seconds = std::max(0.05, std::atof(argv[i + 1]));
    }
    magic_t cookie = magic_open(MAGIC_NONE);
    if (!cookie || magic_load(cookie, nullptr) != 0) {
        std::fprintf(stderr, "could not load libmagic's database\n");
        return 1;
    }
    QTemporaryDir folder;
    if (!folder.isValid())
        return 1;
    const QByteArray png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0\x90wS\xde", 33);
    // An executable's head as a Windows linker writes it: the DOS header
    // pointing at the PE header behind it.
    const QByteArray pe = QByteArray("MZ\x90\0\x03\0\0\0\x04\0\0\0\xff\xff\0\0", 16) + QByteArray(44, '\0')
                        + QByteArray("\x80\0\0\0", 4) + QByteArray(64, '\0') + QByteArray("PE\0\0\x4c\x01", 6);
    // A zip of one stored file "a.txt" that holds "hello\n".
    const QByteArray zip = QByteArray::fromHex(
        "504b03041400000000005033 9e5d20303a3606000000060000000500000061 2e747874 68656c6c6f0a"
        "504b01021403140000000000 50339e5d20303a360600000006000000050000000000000000000000 800100000000612e747874"
        "504b0506000000000100010033000000290000000000");
    QFile self(QStringLiteral("/proc/self/exe"));
    const QByteArray elf = self.open(QIODevice::ReadOnly) ? self.read(65536) : QByteArray();
    const std::vector<Body> bodies{
        {"random 1 KiB", [] { return randomBytes(1024); }},
        {"random 64 KiB", [] { return randomBytes(65536); }},
        {"random 1 MiB", [] { return randomBytes(1 << 20); }},
        {"zeros 1 MiB", [] { return QByteArray(1 << 20, '\0'); }},
        {"PNG 1 KiB", [&] { return png + randomBytes(992); }},
        {"PE 1 KiB", [&] { return pe + randomBytes(1024 - pe.size()); }},
        {"ELF 64 KiB", [&] { return elf; }},
        {"zip", [&] { return zip; }},
        {"text 1 KiB", [] { return randomBytes(768).toBase64(); }},
        {"text lines 4 KiB", [] {
             const QByteArray encoded = randomBytes(3072).toBase64();
             QByteArray text;
             for (qsizetype at = 0; at < encoded.size(); at += 76)
                 text += encoded.mid(at, 76) + '\n';
             return text.left(4096);
         }},
    };
    std::printf("file-type detection, microseconds per file (median of %d rounds of %.2f s each way)\n", rounds, seconds);
    std::printf("%-16s %12s %12s %8s\n", "body", "two passes", "engine", "ratio");
    int fileIndex = 0;
    for (const Body& body : bodies) {
        std::vector<int> fds;
        for (int i = 0; i < 16; ++i) {
            const QString path = folder.filePath(QStringLiteral("f%1").arg(fileIndex++));
            QFile file(path);
            const QByteArray bytes = body.make();
            if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
                return 1;
            file.close();
            fds.push_back(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
        }
        int differing = 0;
        for (const int fd : fds)
            differing += tesk::ekm::FileTypeEngine::detect(fd) != twoPassAnswer(cookie, fd);
        std::vector<double> old, now;
        for (int round = 0; round < rounds; ++round) {
            old.push_back(microsPerFile(fds, seconds, [&](int fd) { twoPassAnswer(cookie, fd); }));
            now.push_back(microsPerFile(fds, seconds, [](int fd) { tesk::ekm::FileTypeEngine::detect(fd); }));
        }
        std::printf("%-16s %12.1f %12.1f %8.3f%s\n", body.name, median(old), median(now), median(now) / median(old),
                    differing ? qPrintable(QStringLiteral("  %1 answers differ").arg(differing)) : "");
        for (const int fd : fds)
            ::close(fd);
    }
    magic_close(cookie);
    return 0;
}

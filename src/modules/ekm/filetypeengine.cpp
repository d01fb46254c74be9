#include "filetypeengine.h"
#include "filetypeengine_p.h"

#include "resourcestore.h"

#include "common/extension/ekmwire.h"
#include "common/foundation/util/recentvalues.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <magic.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>
#include <unistd.h>

namespace tesk::ekm {

namespace {

const QString notAvailable = QStringLiteral("Not available");

// libmagic's compiled database, version 18: a header record (the file's
// magic, the version, then the entry counts of its two sets: tests, named
// tests), then one record per entry.
constexpr qsizetype recordSize = 376;
constexpr quint32 fileMagic = 0xF11E041C;
constexpr quint32 layoutVersion = 18;
constexpr qsizetype typeAt = 6;
constexpr qsizetype valueAt = 32;
constexpr qsizetype valueSize = 128;
constexpr qsizetype descriptionAt = 160;
constexpr qsizetype descriptionSize = 64;
constexpr qsizetype mimeAt = 224;
constexpr qsizetype mimeSize = 80;
constexpr qsizetype flagAt = 2;
constexpr qsizetype relationAt = 4;
constexpr qsizetype valueLengthAt = 5;
constexpr qsizetype maskOperatorAt = 9;
constexpr qsizetype conditionAt = 10;
constexpr qsizetype offsetAt = 12;
constexpr qsizetype maskAt = 24;
constexpr qsizetype stringFlagsAt = 28;
// The entry types that reach other entries.
constexpr quint8 indirectType = 41;
constexpr quint8 nameType = 45;
constexpr quint8 useType = 46;
// The entry types that test their siblings' matches.
constexpr quint8 defaultType = 3;
constexpr quint8 clearType = 47;
// The string types whose tests text bytes settle.
constexpr quint8 stringType = 5;
constexpr quint8 regexType = 17;
constexpr quint8 searchType = 20;
// The string flags of a test: whitespace that matches more or none of it,
// letters of either case, and those that leave the bytes to match alone.
constexpr quint32 compactWhitespace = 0x1;
constexpr quint32 optionalWhitespace = 0x2;
constexpr quint32 ignoreLowercase = 0x4;
constexpr quint32 ignoreUppercase = 0x8;
constexpr quint32 byteNeutralFlags = 0x10 | 0x20 | 0x40 | 0x800 | 0x2000 | 0x4000;

quint16 levelOf(const char* record)
{
    quint16 level;
    std::memcpy(&level, record, sizeof(level));
    return level;
}

// A text field of a record, which ends at its first NUL or its size.
QByteArray fieldOf(const char* record, qsizetype at, qsizetype size)
{
    const char* text = record + at;
    return QByteArray(text, qsizetype(::strnlen(text, size_t(size))));
}

// The file's bytes, or nothing for a folder or a file that cannot be read.
std::optional<QByteArray> magicFileData(const QByteArray& path)
{
    QFile file(QString::fromLocal8Bit(path));
    if (QFileInfo(file).isDir() || !file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

bool isCompiled(const QByteArray& data)
{
    quint32 header = 0;
    if (data.size() >= qsizetype(sizeof(header)))
        std::memcpy(&header, data.constData(), sizeof(header));
    return header == fileMagic;
}

// Whether the compiled database has the known layout: the version, whole
// records, set counts that add up, continuations that follow their levels.
bool isKnownLayout(const QByteArray& data)
{
    if (data.size() < recordSize || data.size() % recordSize != 0)
        return false;
    quint32 header[4];
    std::memcpy(header, data.constData(), sizeof(header));
    const qsizetype records = data.size() / recordSize - 1;
    if (header[1] != layoutVersion || qsizetype(header[2]) + qsizetype(header[3]) != records)
        return false;
    qsizetype deepest = -1;
    for (qsizetype i = 0; i < records; ++i) {
        const quint16 level = levelOf(data.constData() + recordSize * (i + 1));
        // Each set begins with a test of its own.
        if (level > deepest + 1 || (level > 0 && (i == 0 || i == qsizetype(header[2]))))
            return false;
        deepest = level;
    }
    return true;
}

// A database in source form holds no entry when it is all comments, as the
// local one libmagic reads first mostly is.
bool holdsNoEntries(const QByteArray& source)
{
    const QList<QByteArray> lines = source.split('\n');
    return std::all_of(lines.cbegin(), lines.cend(), [](const QByteArray& line) {
        const QByteArray text = line.trimmed();
        return text.isEmpty() || text.startsWith('#');
    });
}

// The path libmagic reads for a part of its search path: the compiled file
// beside it where there is one.
QByteArray magicPartPath(const QByteArray& part)
{
    const QByteArray compiled = part.endsWith(".mgc") ? part : part + ".mgc";
    return QFileInfo::exists(QString::fromLocal8Bit(compiled)) ? compiled : part;
}

QList<QByteArray> defaultMagicParts()
{
    const char* paths = magic_getpath(nullptr, 0);
    return paths ? QByteArray(paths).split(':') : QList<QByteArray>();
}

struct GroupRow
{
    const char* id;
    const char* description;
};

const QList<GroupRow>& groups()
{
    static const QList<GroupRow> rows{
        {"A", "Archives"},   {"D", "Documents"}, {"E", "Executables"},
        {"I", "Images"},     {"M", "Media"},     {"T", "Text files"},
    };
    return rows;
}

// Whether that holds for every database libmagic loads by default.
bool defaultEntriesDescribeTheirTypes()
{
    static const bool holds = [] {
        const QList<QByteArray> parts = defaultMagicParts();
        return !parts.isEmpty() && std::all_of(parts.cbegin(), parts.cend(), [](const QByteArray& part) {
            return magicEntriesDescribeTheirTypes(magicPartPath(part));
        });
    }();
    return holds;
}

QStringList tableMimeTypes()
{
    QStringList types;
    for (const FileTypeRow& row : fileTypeTable())
        types << row.mimeTypes;
    return types;
}

// The compiled file of the database libmagic loads by default; empty
// unless that is one compiled file beside files of comments only.
const QByteArray& defaultCompiledFile()
{
    static const QByteArray file = [] {
        QByteArray compiled;
        for (const QByteArray& part : defaultMagicParts()) {
            const QByteArray path = magicPartPath(part);
            const std::optional<QByteArray> data = magicFileData(path);
            if (!data)
                return QByteArray();
            if (!isCompiled(*data)) {
                if (!holdsNoEntries(*data))
                    return QByteArray();
                continue;
            }
            if (!compiled.isEmpty())
                return QByteArray();
            compiled = path;
        }
        return compiled;
    }();
    return file;
}

// The database libmagic loads by default narrowed to the table's types; empty
// unless it is one compiled file beside files of comments only.
const QByteArray& narrowedDefaultEntries()
{
    static const QByteArray entries =
        defaultCompiledFile().isEmpty() ? QByteArray() : magicEntriesNaming(defaultCompiledFile(), tableMimeTypes());
    return entries;
}

// A handle of the narrowed database, or null where there is none. libmagic
// reads the entries in place for as long as the handle lives; the process
// keeps them, and libmagic writes to them only to turn a foreign byte order,
// which the check of the file's magic ruled out.
magic_t openNarrowed()
{
    const QByteArray& entries = narrowedDefaultEntries();
    if (entries.isEmpty())
        return nullptr;
    magic_t cookie = magic_open(MAGIC_NONE);
    void* buffers[] = {const_cast<char*>(entries.constData())};
    size_t sizes[] = {size_t(entries.size())};
    if (cookie && magic_load_buffers(cookie, buffers, sizes, 1) == 0)
        return cookie;
    if (cookie)
        magic_close(cookie);
    return nullptr;
}

// The bytes of which a file must hold at least one for a test to match
// there, one set per byte of the test's value it cannot match without.
using ByteSet = std::bitset<256>;

// The bytes a test's value byte matches under the test's string flags, or
// none when it may match no byte of the file: whitespace that may be left
// out, and NUL, which libmagic puts past the file's end for a test that
// reaches there. The case is folded both by the C locale (libmagic's
// regular expressions) and by the process's (its string tests).
std::optional<ByteSet> bytesMatching(unsigned char byte, quint32 flags)
{
    ByteSet bytes;
    bytes.set(byte);
    if (byte == 0 || ((flags & (compactWhitespace | optionalWhitespace)) && std::isspace(byte)))
        return std::nullopt;
    if (flags & (ignoreLowercase | ignoreUppercase)) {
        for (int other = 0; other < 256; ++other) {
            const bool asciiFold = other < 128 && byte < 128 && (other | 0x20) == (byte | 0x20) && std::isalpha(other);
            if (asciiFold || std::tolower(other) == byte || std::toupper(other) == byte)
                bytes.set(size_t(other));
        }
    }
    return bytes;
}

// The bytes of the value an integer test of the type compares, or 0 for
// another type: byte, short, long, and both orders of the last two.
int integerSize(quint8 type)
{
    switch (type) {
    case 1:
        return 1;
    case 2:
    case 7:
    case 10:
        return 2;
    case 4:
    case 8:
    case 11:
        return 4;
    default:
        return 0;
    }
}

// What a top-level test cannot match without; none where it may match
// whatever bytes a file holds (a relation other than equality, a mask, a
// flag that changes the bytes it matches, a test of another type).
std::vector<ByteSet> testNeeds(const char* record)
{
    const quint8 type = quint8(record[typeAt]);
    if (record[relationAt] != '=' || record[conditionAt] != 0)
        return {};
    std::vector<ByteSet> needs;
    if (const int size = integerSize(type)) {
        // The file's bytes equal those of the value, in one order or another.
        quint64 mask;
        quint64 value;
        std::memcpy(&mask, record + maskAt, sizeof(mask));
        std::memcpy(&value, record + valueAt, sizeof(value));
        if (mask != 0 || record[maskOperatorAt] != 0)
            return {};
        for (int i = 0; i < size; ++i) {
            if (const std::optional<ByteSet> bytes = bytesMatching(static_cast<unsigned char>(value >> (8 * i)), 0))
                needs.push_back(*bytes);
        }
        return needs;
    }
    quint32 flags;
    std::memcpy(&flags, record + stringFlagsAt, sizeof(flags));
    if (flags & ~(byteNeutralFlags | compactWhitespace | optionalWhitespace | ignoreLowercase | ignoreUppercase))
        return {};
    const qsizetype length = qMin(qsizetype(quint8(record[valueLengthAt])), valueSize);
    if (type == regexType) {
        if (flags & (compactWhitespace | optionalWhitespace))
            return {};
        return regexNeeds(fieldOf(record, valueAt, length), flags & (ignoreLowercase | ignoreUppercase));
    }
    if (type != stringType && type != searchType)
        return {};
    for (qsizetype i = 0; i < length; ++i) {
        if (const std::optional<ByteSet> bytes = bytesMatching(static_cast<unsigned char>(record[valueAt + i]), flags))
            needs.push_back(*bytes);
    }
    return needs;
}

// A chain of a compiled database: a test and the continuations below it, up
// to the next test.
struct MagicChain
{
    qsizetype first;
    qsizetype end;
    bool named;
    QByteArray name;
    bool direct = false; // holds an entry the caller looks for
    std::set<QByteArray> uses;
};

// The named test a use entry runs; a leading "^" in the record only asks
// for it in the other byte order.
QByteArray usedNameOf(const char* record)
{
    QByteArray name = fieldOf(record, valueAt, valueSize);
    if (name.startsWith('^'))
        name.remove(0, 1);
    return name;
}

// The chains of both sets of a compiled database of the known layout, in
// order; direct marks those with an entry for which the predicate holds.
std::vector<MagicChain> magicChains(const QByteArray& data, const std::function<bool(const char*)>& direct)
{
    const qsizetype records = data.size() / recordSize - 1;
    std::vector<MagicChain> chains;
    for (qsizetype i = 0; i < records; ++i) {
        const char* record = data.constData() + recordSize * (i + 1);
        if (levelOf(record) == 0) {
            const bool named = quint8(record[typeAt]) == nameType;
            chains.push_back({i, i, named, named ? fieldOf(record, valueAt, valueSize) : QByteArray(), false, {}});
        }
        MagicChain& chain = chains.back();
        chain.end = i + 1;
        chain.direct = chain.direct || direct(record);
        if (quint8(record[typeAt]) == useType)
            chain.uses.insert(usedNameOf(record));
    }
    return chains;
}

// Whether each chain may reach a direct entry: one of its own, or one of the
// named tests it uses, in turn; a name no chain carries counts as one that may.
std::vector<bool> chainsReaching(const std::vector<MagicChain>& chains)
{
    std::set<QByteArray> carried;
    for (const MagicChain& chain : chains) {
        if (chain.named)
            carried.insert(chain.name);
    }
    std::set<QByteArray> reaching;
    const auto reaches = [&](const MagicChain& chain) {
        return chain.direct || std::any_of(chain.uses.cbegin(), chain.uses.cend(), [&](const QByteArray& name) {
            return reaching.count(name) > 0 || carried.count(name) == 0;
        });
    };
    for (bool grown = true; grown;) {
        grown = false;
        for (const MagicChain& chain : chains) {
            if (chain.named && !reaching.count(chain.name) && reaches(chain)) {
                reaching.insert(chain.name);
                grown = true;
            }
        }
    }
    std::vector<bool> result;
    result.reserve(chains.size());
    for (const MagicChain& chain : chains)
        result.push_back(reaches(chain));
    return result;
}

// An entry's flags: how its offset is found, whether its integer is signed,
// which of libmagic's passes over a file (binary data, text) try it.
constexpr quint8 unsignedFlag = 0x08;
constexpr quint8 binaryTestFlag = 0x20;
constexpr quint8 textTestFlag = 0x40;
// The string flag of a test libmagic tries only where the data looks like
// text; the one for the other way skips it there.
constexpr quint32 textOnlyFlag = 0x20;
constexpr quint8 quadType = 24;
constexpr quint8 leQuadType = 25;
constexpr quint8 beQuadType = 26;

// The byte of an integer test's value that a file's first byte holds when
// the test reads the value there, or -1 for another type. Native order is
// this host's, little-endian.
int firstByteIndex(quint8 type)
{
    switch (type) {
    case 1:
    case 2:
    case 4:
    case 10:
    case 11:
    case quadType:
    case leQuadType:
        return 0;
    case 7:
        return 1;
    case 8:
        return 3;
    case beQuadType:
        return 7;
    default:
        return -1;
    }
}

// The first bytes a file may have for a top-level test to match there in
// libmagic's pass over binary data: those of the value of an equality test
// at the file's start (under its mask, or with either case of a letter);
// every byte for another test or one libmagic also tries on text.
ByteSet firstBytesFor(const char* record)
{
    ByteSet any;
    any.set();
    const quint8 flag = quint8(record[flagAt]);
    qint32 offset;
    std::memcpy(&offset, record + offsetAt, sizeof(offset));
    if (flag & ~(unsignedFlag | binaryTestFlag) || !(flag & binaryTestFlag) || offset != 0
        || record[relationAt] != '=' || record[conditionAt] != 0 || record[maskOperatorAt] != 0)
        return any;
    const quint8 type = quint8(record[typeAt]);
    if (const int index = firstByteIndex(type); index >= 0) {
        quint64 mask;
        quint64 value;
        std::memcpy(&mask, record + maskAt, sizeof(mask));
        std::memcpy(&value, record + valueAt, sizeof(value));
        // No mask is stored as none; then the whole byte counts.
        const unsigned byteMask = mask == 0 ? 0xffu : unsigned(mask >> (8 * index)) & 0xffu;
        const unsigned byteValue = unsigned(value >> (8 * index)) & 0xffu;
        ByteSet bytes;
        for (unsigned byte = 0; byte < 256; ++byte)
            bytes.set(byte, (byte & byteMask) == byteValue);
        return bytes;
    }
    quint32 flags;
    std::memcpy(&flags, record + stringFlagsAt, sizeof(flags));
    if (type != stringType || record[valueLengthAt] == 0
        || flags & ~(byteNeutralFlags | compactWhitespace | optionalWhitespace | ignoreLowercase | ignoreUppercase))
        return any;
    // The file's first byte is there, so a NUL of the value must be met too.
    const unsigned char first = static_cast<unsigned char>(record[valueAt]);
    if (first == 0) {
        ByteSet nul;
        nul.set(0);
        return nul;
    }
    return bytesMatching(first, flags).value_or(any);
}

// What libmagic's handle of the probe answers where a test it holds matches.
const char lookElsewhereMark[] = "application/x-looks-elsewhere";

// The default compiled database split by chains: its named tests, and the
// chains of its first set, of which a file is shown the ones its bytes allow,
// in the database's order. For text, the bytes it holds; for binary data,
// its first byte. That holds while no chain looks at the data again from
// another offset ("indirect", itself or through named tests), where another
// byte comes first: the probe holds the top-level tests of those chains,
// which answer lookElsewhereMark for a file they match, none where no chain
// looks elsewhere. Empty where the database is not the one compiled file
// defaultCompiledFile() names; firstBytesHold false where no probe can be
// made of those tests.
struct ChainSplit
{
    struct Chain
    {
        QByteArray records;
        std::vector<ByteSet> needs;
        ByteSet firstBytes;
    };
    QByteArray named;
    std::vector<Chain> chains;
    bool firstBytesHold = false;
    QByteArray probe;
    // Whether a test of the probe is one libmagic tries on text, or only on
    // data that does (or does not) look like text.
    bool probeReadsText = false;
};

ChainSplit splitChains(const QByteArray& data)
{
    ChainSplit split;
    if (!isCompiled(data) || !isKnownLayout(data))
        return split;
    quint32 header[4];
    std::memcpy(header, data.constData(), sizeof(header));
    const auto recordAt = [&](qsizetype index) { return data.constData() + recordSize * (index + 1); };
    const std::vector<MagicChain> chains =
        magicChains(data, [](const char* record) { return quint8(record[typeAt]) == indirectType; });
    const std::vector<bool> looksElsewhere = chainsReaching(chains);
    // The entries that look elsewhere: indirect ones, and uses of named tests
    // that may, or of names no chain carries.
    std::set<QByteArray> carried;
    std::set<QByteArray> namedLooking;
    for (size_t i = 0; i < chains.size(); ++i) {
        if (chains[i].named) {
            carried.insert(chains[i].name);
            if (looksElsewhere[i])
                namedLooking.insert(chains[i].name);
        }
    }
    const auto looks = [&](const char* record) {
        const quint8 type = quint8(record[typeAt]);
        if (type == indirectType)
            return true;
        if (type != useType)
            return false;
        const QByteArray name = usedNameOf(record);
        return namedLooking.count(name) > 0 || carried.count(name) == 0;
    };
    // A test whose match depends on nothing but its parent's and the file's
    // bytes: no condition, no test of its siblings' matches, nothing it runs.
    const auto plain = [](const char* record) {
        const quint8 type = quint8(record[typeAt]);
        return record[conditionAt] == 0 && type != defaultType && type != clearType && type != indirectType
            && type != useType && type != nameType;
    };
    const auto marked = [&](const char* record, bool describes) {
        quint32 flags;
        std::memcpy(&flags, record + stringFlagsAt, sizeof(flags));
        const quint8 type = quint8(record[typeAt]);
        const bool stringTest = type == stringType || type == regexType || type == searchType;
        split.probeReadsText = split.probeReadsText || (quint8(record[flagAt]) & textTestFlag)
                            || (stringTest && (flags & textOnlyFlag));
        QByteArray test(record, recordSize);
        if (!describes)
            std::memset(test.data() + descriptionAt, 0, size_t(descriptionSize));
        std::memset(test.data() + mimeAt, 0, size_t(mimeSize));
        if (describes)
            std::memcpy(test.data() + mimeAt, lookElsewhereMark, sizeof(lookElsewhereMark));
        return test;
    };
    split.probe = QByteArray(data.constData(), recordSize);
    bool probed = true;
    for (size_t i = 0; i < chains.size() && chains[i].first < qsizetype(header[2]); ++i) {
        const MagicChain& chain = chains[i];
        const char* top = recordAt(chain.first);
        split.chains.push_back({QByteArray(top, recordSize * (chain.end - chain.first)), testNeeds(top), firstBytesFor(top)});
        if (!looksElsewhere[i])
            continue;
        const quint8 type = quint8(top[typeAt]);
        probed = probed && type != indirectType && type != useType && type != nameType;
        // An entry that looks elsewhere runs only where the tests above it
        // match: the probe holds the top-level test and, where it is plain,
        // the one below it on the way there, which names the mark; a test
        // that prints nothing and names nothing lets libmagic go on to the
        // next. Where the way leaves no plain test below, the top-level test
        // names the mark itself.
        bool topMarked = false;
        std::set<qsizetype> below;
        qsizetype firstBelow = -1;
        for (qsizetype r = chain.first + 1; r < chain.end; ++r) {
            const char* record = recordAt(r);
            if (levelOf(record) == 1)
                firstBelow = r;
            if (!looks(record))
                continue;
            if (levelOf(record) == 1 || !plain(recordAt(firstBelow)))
                topMarked = true;
            else
                below.insert(firstBelow);
        }
        if (topMarked || below.empty()) {
            split.probe.append(marked(top, true));
            continue;
        }
        for (const qsizetype r : below) {
            split.probe.append(marked(top, false));
            split.probe.append(marked(recordAt(r), true));
        }
    }
    const quint32 probeCounts[2] = {quint32(split.probe.size() / recordSize - 1), 0};
    std::memcpy(split.probe.data() + 2 * sizeof(quint32), probeCounts, sizeof(probeCounts));
    split.firstBytesHold = probed;
    if (!probed || probeCounts[0] == 0)
        split.probe.clear();
    split.named = QByteArray(data.constData(), recordSize);
    split.named.append(recordAt(header[2]), recordSize * qsizetype(header[3]));
    const quint32 counts[2] = {0, header[3]};
    std::memcpy(split.named.data() + 2 * sizeof(quint32), counts, sizeof(counts));
    return split;
}

const ChainSplit& defaultChainSplit()
{
    static const ChainSplit split = [] {
        const std::optional<QByteArray> data =
            defaultCompiledFile().isEmpty() ? std::nullopt : magicFileData(defaultCompiledFile());
        return data ? splitChains(*data) : ChainSplit();
    }();
    return split;
}

// The bytes of the file up to libmagic's reading limit when all of them are
// ones libmagic takes for ASCII text, whose conversion to UTF-8 leaves them
// as they are; none otherwise.
std::optional<ByteSet> asciiTextBytes(magic_t cookie, int fd)
{
    size_t limit = 0;
    if (magic_getparam(cookie, MAGIC_PARAM_BYTES_MAX, &limit) != 0)
        return std::nullopt;
    static const ByteSet text = [] {
        ByteSet bytes;
        for (int byte = 0; byte < 256; ++byte)
            bytes.set(size_t(byte), (byte >= 0x07 && byte <= 0x0d) || byte == 0x1b || (byte >= 0x20 && byte <= 0x7e));
        return bytes;
    }();
    ByteSet held;
    char block[65536];
    for (off_t at = 0; size_t(at) < limit;) {
        const ssize_t n = ::pread(fd, block, qMin(sizeof(block), size_t(limit - size_t(at))), at);
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        for (ssize_t i = 0; i < n; ++i)
            held.set(static_cast<unsigned char>(block[i]));
        if ((held & ~text).any())
            return std::nullopt;
        at += n;
    }
    return held;
}

// A handle of the split database with the chains kept for a file.
struct TextHandle
{
    QByteArray chains;
    magic_t cookie = nullptr;
    ~TextHandle()
    {
        if (cookie)
            magic_close(cookie);
    }
};

// Which chains a text file that holds the bytes may match: those whose
// top-level test the bytes may match. Empty where every chain may.
std::vector<bool> chainsKept(const ChainSplit& split, const ByteSet& held)
{
    std::vector<bool> kept;
    kept.reserve(split.chains.size());
    for (const ChainSplit::Chain& chain : split.chains) {
        kept.push_back(std::all_of(chain.needs.cbegin(), chain.needs.cend(),
                                   [&](const ByteSet& bytes) { return (bytes & held).any(); }));
    }
    if (std::all_of(kept.cbegin(), kept.cend(), [](bool keep) { return keep; }))
        return {};
    return kept;
}

// The handle to show an ASCII text file that holds the bytes to: of the
// chains only those whose top-level test the bytes may match, which spares
// most of the text tests, the costliest part of detecting text. A test the
// bytes cannot match matches nowhere in the file (nor in its text, which is
// the same bytes), and its chain adds nothing there. Null where every chain
// is kept or libmagic cannot load the parts; the whole database then serves.
std::shared_ptr<TextHandle> textHandleFor(const ByteSet& held)
{
    const ChainSplit& split = defaultChainSplit();
    if (split.chains.empty())
        return nullptr;
    // Files of one kind hold the same bytes: weighing every chain's needs
    // against them again cost a fifth of the detection of a text file.
    thread_local RecentValues<ByteSet, std::vector<bool>, 4> keptFor;
    const std::vector<bool>& kept = keptFor.get(held, [&] { return chainsKept(split, held); });
    if (kept.empty())
        return nullptr;
    // Files of other bytes may still keep the same chains.
    thread_local RecentValues<std::vector<bool>, std::shared_ptr<TextHandle>, 4> handles;
    return handles.get(kept, [&] {
        auto handle = std::make_shared<TextHandle>();
        handle->chains = split.named.left(recordSize);
        quint32 count = 0;
        for (size_t i = 0; i < kept.size(); ++i) {
            if (!kept[i])
                continue;
            handle->chains.append(split.chains[i].records);
            count += quint32(split.chains[i].records.size() / recordSize);
        }
        const quint32 counts[2] = {count, 0};
        std::memcpy(handle->chains.data() + 2 * sizeof(quint32), counts, sizeof(counts));
        // libmagic reads both in place for as long as the handle lives, and
        // finds a named test in either; it writes to them only to turn a
        // foreign byte order.
        handle->cookie = magic_open(MAGIC_NONE);
        void* buffers[] = {handle->chains.data(), const_cast<char*>(split.named.constData())};
        size_t sizes[] = {size_t(handle->chains.size()), size_t(split.named.size())};
        if (!handle->cookie || magic_load_buffers(handle->cookie, buffers, sizes, 2) != 0)
            return std::shared_ptr<TextHandle>();
        return std::shared_ptr<TextHandle>(std::move(handle));
    });
}

// A handle of the compiled buffers, which libmagic reads in place for as long
// as the handle lives and writes to only to turn a foreign byte order; null
// where libmagic cannot load them.
magic_t handleOf(std::initializer_list<const QByteArray*> parts)
{
    magic_t cookie = magic_open(MAGIC_NONE);
    std::vector<void*> buffers;
    std::vector<size_t> sizes;
    for (const QByteArray* part : parts) {
        buffers.push_back(const_cast<char*>(part->constData()));
        sizes.push_back(size_t(part->size()));
    }
    if (cookie && magic_load_buffers(cookie, buffers.data(), sizes.data(), buffers.size()) == 0)
        return cookie;
    if (cookie)
        magic_close(cookie);
    return nullptr;
}

// The most first bytes whose chains the process keeps for binary data of a
// known type; files that begin otherwise are shown the whole database.
constexpr size_t firstBytesKept = 16;

// The chains of the database a binary file of the first byte is shown, as
// a compiled buffer of the first set: made once per byte for the process,
// which keeps them. Null once firstBytesKept bytes have theirs.
const QByteArray* chainsForFirstByte(unsigned char first)
{
    static std::mutex mutex;
    static std::map<unsigned char, std::unique_ptr<const QByteArray>> kept;
    const std::lock_guard<std::mutex> lock(mutex);
    if (const auto found = kept.find(first); found != kept.end())
        return found->second.get();
    if (kept.size() >= firstBytesKept)
        return nullptr;
    const ChainSplit& split = defaultChainSplit();
    auto chains = std::make_unique<QByteArray>(split.named.left(recordSize));
    quint32 count = 0;
    for (const ChainSplit::Chain& chain : split.chains) {
        if (!chain.firstBytes.test(first))
            continue;
        chains->append(chain.records);
        count += quint32(chain.records.size() / recordSize);
    }
    const quint32 counts[2] = {count, 0};
    std::memcpy(chains->data() + 2 * sizeof(quint32), counts, sizeof(counts));
    return kept.emplace(first, std::move(chains)).first->second.get();
}

// A thread's handles of the chains for binary data by first byte, and of
// the probe; each made the first time the thread needs it.
struct FirstByteHandles
{
    bool probeTried = false;
    magic_t probe = nullptr;
    std::bitset<256> tried;
    std::array<magic_t, 256> byFirst{};
    ~FirstByteHandles()
    {
        for (magic_t cookie : byFirst) {
            if (cookie)
                magic_close(cookie);
        }
        if (probe)
            magic_close(probe);
    }
};

// The probe's pass: libmagic's tests of its database on the bytes a full
// pass sees, and none of the built-in ones that may end a pass before them.
// Where no test of the probe reads text, the text's encoding, which costs
// a pass over the data, is left out too: the probe then takes the data for
// no text, which tries every test a full pass may try on it (and those a
// full pass skips on text), so it tells no less.
constexpr int probeFlags = MAGIC_MIME_TYPE | MAGIC_NO_CHECK_COMPRESS | MAGIC_NO_CHECK_TAR | MAGIC_NO_CHECK_CDF
                         | MAGIC_NO_CHECK_CSV | MAGIC_NO_CHECK_JSON | MAGIC_NO_CHECK_ELF;
constexpr int textlessProbeFlags = probeFlags | MAGIC_NO_CHECK_ENCODING | MAGIC_NO_CHECK_TEXT;

// The handle to show a binary file of the first byte to in place of the
// whole database: of the chains only those whose top-level test the byte
// allows, which spares most of libmagic's binary tests. A chain whose test
// cannot match at the file's start adds nothing there, in either pass; but
// where a chain that looks again from elsewhere may match, which the probe
// tells, another byte comes first there, and the whole database serves.
// Null where it serves.
magic_t firstByteHandle(int fd, unsigned char first)
{
    const ChainSplit& split = defaultChainSplit();
    if (split.chains.empty() || !split.firstBytesHold)
        return nullptr;
    thread_local FirstByteHandles handles;
    if (!split.probe.isEmpty()) {
        if (!handles.probeTried) {
            handles.probeTried = true;
            handles.probe = handleOf({&split.probe});
        }
        if (!handles.probe
            || magic_setflags(handles.probe, split.probeReadsText ? probeFlags : textlessProbeFlags) != 0)
            return nullptr;
        const char* probed = magic_descriptor(handles.probe, fd);
        if (!probed || std::strstr(probed, lookElsewhereMark))
            return nullptr;
    }
    if (!handles.tried.test(first)) {
        handles.tried.set(first);
        if (const QByteArray* chains = chainsForFirstByte(first))
            handles.byFirst[first] = handleOf({chains, &split.named});
    }
    return handles.byFirst[first];
}

// libmagic's handles, one per thread that detects; each loads the
// database libmagic was built with.
struct MagicHandle
{
    magic_t cookie = magic_open(MAGIC_NONE);
    bool loaded = cookie && magic_load(cookie, nullptr) == 0;
    magic_t narrowed = loaded ? openNarrowed() : nullptr;
    ~MagicHandle()
    {
        if (narrowed)
            magic_close(narrowed);
        if (cookie)
            magic_close(cookie);
    }
};

MagicHandle& threadHandle()
{
    thread_local MagicHandle handle;
    return handle;
}

QString magicError(magic_t cookie)
{
    const char* text = cookie ? magic_error(cookie) : nullptr;
    return text ? QString::fromLocal8Bit(text) : QStringLiteral("out of memory");
}

// What libmagic says about the file with the flags. libmagic reads from the
// descriptor's current offset and puts it back where it was: detectWith()
// rewinds once for all of its passes.
QString describe(magic_t cookie, int fd, int flags)
{
    if (magic_setflags(cookie, flags) != 0)
        throw StoreError{QStringLiteral("Could not detect the file type: %1").arg(magicError(cookie))};
    const char* text = magic_descriptor(cookie, fd);
    if (!text)
        throw StoreError{QStringLiteral("Could not detect the file type: %1").arg(magicError(cookie))};
    return QString::fromLocal8Bit(text);
}

// Whether the file's first bytes hold no NUL, as text's do; a read that
// fails says no, and the detection itself tells what failed. first: the
// file's first byte, none for an empty file or a failed read.
bool mayBeText(int fd, std::optional<unsigned char>& first)
{
    char head[4096];
    const ssize_t n = ::pread(fd, head, sizeof(head), 0);
    first = n > 0 ? std::optional<unsigned char>(static_cast<unsigned char>(head[0])) : std::nullopt;
    return n >= 0 && !std::memchr(head, '\0', size_t(n));
}

bool isKnown(const QString& mimeType)
{
    return std::any_of(fileTypeTable().cbegin(), fileTypeTable().cend(),
                       [&](const FileTypeRow& row) { return row.mimeTypes.contains(mimeType); });
}

// The MIME type the narrowed entries name, or none where libmagic fails on
// them; the whole database then decides.
std::optional<QString> narrowedMimeType(magic_t narrowed, int fd)
{
    if (magic_setflags(narrowed, MAGIC_MIME_TYPE) != 0)
        return std::nullopt;
    const char* text = magic_descriptor(narrowed, fd);
    return text ? std::optional<QString>(QString::fromLocal8Bit(text)) : std::nullopt;
}

// The answer's text for the type and description. Most files are of a few
// kinds: the last texts a thread made are kept and handed out again (shared,
// not copied) rather than built anew.
QString answerText(const QString& mimeType, const QString& description)
{
    thread_local RecentValues<std::pair<QString, QString>, QString, 8> kept;
    return kept.get({mimeType, description}, [&] {
        const QVariantMap result = FileTypeEngine::resultFor(mimeType, description);
        return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(result)).toJson(QJsonDocument::Compact));
    });
}

// Reads a POSIX extended regular expression for what it cannot match
// without. A text need not hold bytes the reading cannot account for, so
// whatever it does not know needs nothing; what it cannot read at all
// fails the whole expression.
class RegexReader
{
public:
    RegexReader(const QByteArray& pattern, bool ignoreCase)
        : m_pattern(pattern)
        , m_ignoreCase(ignoreCase)
    {
    }

    std::vector<ByteSet> needs()
    {
        std::vector<ByteSet> found = alternation(0);
        return m_failed || m_at < m_pattern.size() ? std::vector<ByteSet>() : found;
    }

private:
    bool more() const { return !m_failed && m_at < m_pattern.size(); }
    char peek() const { return m_pattern.at(m_at); }

    // Alternatives need one byte of those each cannot do without.
    std::vector<ByteSet> alternation(int depth)
    {
        std::vector<std::vector<ByteSet>> alternatives{branch(depth)};
        while (more() && peek() == '|') {
            ++m_at;
            alternatives.push_back(branch(depth));
        }
        if (alternatives.size() == 1)
            return alternatives.front();
        ByteSet either;
        for (const std::vector<ByteSet>& alternative : alternatives) {
            if (alternative.empty())
                return {};
            either |= *std::min_element(alternative.cbegin(), alternative.cend(),
                                        [](const ByteSet& a, const ByteSet& b) { return a.count() < b.count(); });
        }
        return {either};
    }

    std::vector<ByteSet> branch(int depth)
    {
        std::vector<ByteSet> needs;
        while (more() && peek() != '|' && !(peek() == ')' && depth > 0)) {
            const std::vector<ByteSet> atomNeeds = atom(depth);
            if (!repeatedAtLeastOnce())
                continue;
            needs.insert(needs.end(), atomNeeds.cbegin(), atomNeeds.cend());
        }
        return needs;
    }

    std::vector<ByteSet> atom(int depth)
    {
        static const QByteArray special = QByteArrayLiteral(".[]()*+?{}|^$\\");
        const char c = peek();
        ++m_at;
        switch (c) {
        case '(': {
            std::vector<ByteSet> inner = alternation(depth + 1);
            if (!more() || peek() != ')') {
                m_failed = true;
                return {};
            }
            ++m_at;
            return inner;
        }
        case ')':
            m_failed = true;
            return {};
        case '[':
            return bracket();
        case '\\':
            if (m_at >= m_pattern.size()) {
                m_failed = true;
                return {};
            }
            // Other escapes are classes, anchors or references.
            return special.contains(m_pattern.at(m_at++)) ? literal(m_pattern.at(m_at - 1)) : std::vector<ByteSet>();
        case '.':
        case '^':
        case '$':
        case '*':
        case '+':
        case '?':
            return {};
        case '{':
            // Whether an interval with nothing before it is one, or text, is
            // the library's choice.
            m_failed = true;
            return {};
        default:
            return literal(c);
        }
    }

    std::vector<ByteSet> literal(char c) const
    {
        const std::optional<ByteSet> bytes =
            bytesMatching(static_cast<unsigned char>(c), m_ignoreCase ? ignoreLowercase : 0);
        return bytes ? std::vector<ByteSet>{*bytes} : std::vector<ByteSet>();
    }

    // Consumes the quantifiers after an atom; false where they allow none of it.
    bool repeatedAtLeastOnce()
    {
        bool atLeastOnce = true;
        while (more() && QByteArrayLiteral("*+?{").contains(peek())) {
            const char q = peek();
            ++m_at;
            if (q == '*' || q == '?') {
                atLeastOnce = false;
            } else if (q == '{') {
                const qsizetype close = m_pattern.indexOf('}', m_at);
                if (close < 0) {
                    m_failed = true;
                    return false;
                }
                bool least = false;
                const int minimum = m_pattern.mid(m_at, close - m_at).split(',').constFirst().toInt(&least);
                atLeastOnce = atLeastOnce && least && minimum > 0;
                m_at = close + 1;
            }
        }
        return atLeastOnce;
    }

    // A bracket expression needs one of the bytes it matches; a negated one,
    // or one of a member this does not know, nothing.
    std::vector<ByteSet> bracket()
    {
        ByteSet bytes;
        bool known = true;
        const bool negated = more() && peek() == '^';
        if (negated)
            ++m_at;
        for (bool first = true; more() && (first || peek() != ']'); first = false) {
            const char c = peek();
            if (c == '[' && m_at + 1 < m_pattern.size() && QByteArrayLiteral(":.=").contains(m_pattern.at(m_at + 1))) {
                // A class, collating element or equivalence class ends with its own mark.
                const char mark = m_pattern.at(m_at + 1);
                const qsizetype close = m_pattern.indexOf(QByteArray(1, mark).append(']'), m_at + 2);
                if (close < 0) {
                    m_failed = true;
                    return {};
                }
                const QByteArray name = m_pattern.mid(m_at + 2, close - m_at - 2);
                m_at = close + 2;
                if (mark == ':')
                    known = addClass(name, bytes) && known;
                else if (name.size() == 1)
                    bytes.set(static_cast<unsigned char>(name.at(0)));
                else
                    known = false;
                continue;
            }
            ++m_at;
            if (m_at + 1 < m_pattern.size() && peek() == '-' && m_pattern.at(m_at + 1) != ']') {
                const char last = m_pattern.at(m_at + 1);
                m_at += 2;
                // A range ending in a collating element is not read here.
                if (last == '[') {
                    m_failed = true;
                    return {};
                }
                known = known && static_cast<unsigned char>(c) <= static_cast<unsigned char>(last);
                for (int byte = static_cast<unsigned char>(c); known && byte <= static_cast<unsigned char>(last); ++byte)
                    bytes.set(size_t(byte));
                continue;
            }
            bytes.set(static_cast<unsigned char>(c));
        }
        if (!more()) {
            m_failed = true;
            return {};
        }
        ++m_at;
        if (negated || !known)
            return {};
        // Beyond ASCII the locale decides; a text of those bytes is not
        // narrowed anyway.
        for (int byte = 0x80; byte < 256; ++byte)
            bytes.set(size_t(byte));
        if (m_ignoreCase) {
            for (int byte = 'A'; byte <= 'Z'; ++byte) {
                if (bytes.test(size_t(byte)) || bytes.test(size_t(byte | 0x20))) {
                    bytes.set(size_t(byte));
                    bytes.set(size_t(byte | 0x20));
                }
            }
        }
        return {bytes};
    }

    // The ASCII bytes of a character class; false for a class of another name.
    static bool addClass(const QByteArray& name, ByteSet& bytes)
    {
        static const QList<QPair<QByteArray, int (*)(int)>> classes{
            {"alpha", ::isalpha}, {"digit", ::isdigit}, {"alnum", ::isalnum}, {"upper", ::isupper},
            {"lower", ::islower}, {"space", ::isspace}, {"blank", ::isblank}, {"punct", ::ispunct},
            {"print", ::isprint}, {"graph", ::isgraph}, {"cntrl", ::iscntrl}, {"xdigit", ::isxdigit}};
        for (const auto& [className, member] : classes) {
            if (className != name)
                continue;
            for (int byte = 0; byte < 0x80; ++byte) {
                if (member(byte))
                    bytes.set(size_t(byte));
            }
            return true;
        }
        return false;
    }

    const QByteArray& m_pattern;
    const bool m_ignoreCase;
    qsizetype m_at = 0;
    bool m_failed = false;
};

} // namespace

std::vector<std::bitset<256>> regexNeeds(const QByteArray& pattern, bool ignoreCase)
{
    return RegexReader(pattern, ignoreCase).needs();
}

std::bitset<256> binaryFirstBytes(const char* record)
{
    return firstBytesFor(record);
}

bool magicEntriesDescribeTheirTypes(const QByteArray& path)
{
    const std::optional<QByteArray> file = magicFileData(path);
    if (!file)
        return false;
    const QByteArray& data = *file;
    if (!isCompiled(data))
        return holdsNoEntries(data);
    if (!isKnownLayout(data))
        return false;
    // A description prints when something is left of it besides backspaces
    // and conversions, which may print nothing.
    const auto prints = [](const char* text) {
        for (qsizetype i = 0; i < descriptionSize && text[i]; ++i) {
            if (text[i] == '%') {
                ++i;
                while (i < descriptionSize && text[i] && !std::isalpha(static_cast<unsigned char>(text[i])))
                    ++i;
                continue;
            }
            if (text[i] != '\b')
                return true;
        }
        return false;
    };
    // Per continuation level, whether the entry there or one it continues
    // prints. The layout holds each level to at most one below the last.
    std::vector<bool> printed;
    for (qsizetype at = recordSize; at < data.size(); at += recordSize) {
        const char* record = data.constData() + at;
        const quint16 level = levelOf(record);
        const bool before = level > 0 && printed[level - 1];
        printed.resize(level + 1);
        printed[level] = before || prints(record + descriptionAt);
        if (record[mimeAt] != '\0' && !printed[level])
            return false;
    }
    return true;
}

QByteArray magicEntriesNaming(const QByteArray& path, const QStringList& mimeTypes)
{
    const std::optional<QByteArray> file = magicFileData(path);
    if (!file || !isCompiled(*file) || !isKnownLayout(*file))
        return QByteArray();
    const QByteArray& data = *file;
    const auto recordAt = [&](qsizetype index) { return data.constData() + recordSize * (index + 1); };
    QList<QByteArray> types;
    for (const QString& type : mimeTypes)
        types << type.toUtf8();
    // A chain names a type itself where it prints a part of one (a part may
    // still be printed beside another; the whole of a type is found among
    // the parts) or looks elsewhere in the file.
    const std::vector<MagicChain> chains = magicChains(data, [&](const char* record) {
        const QByteArray mimeType = fieldOf(record, mimeAt, mimeSize);
        const bool partOfAType =
            !mimeType.isEmpty()
            && std::any_of(types.cbegin(), types.cend(), [&](const QByteArray& type) { return type.contains(mimeType); });
        return partOfAType || quint8(record[typeAt]) == indirectType;
    });
    const std::vector<bool> mayName = chainsReaching(chains);
    quint32 header[4];
    std::memcpy(header, data.constData(), sizeof(header));
    QByteArray narrowed(data.constData(), recordSize);
    quint32 counts[2] = {0, 0};
    for (size_t i = 0; i < chains.size(); ++i) {
        const MagicChain& chain = chains[i];
        if (!chain.named && !mayName[i])
            continue;
        narrowed.append(recordAt(chain.first), recordSize * (chain.end - chain.first));
        counts[chain.first < qsizetype(header[2]) ? 0 : 1] += quint32(chain.end - chain.first);
    }
    std::memcpy(narrowed.data() + 2 * sizeof(quint32), counts, sizeof(counts));
    return narrowed;
}

const QList<FileTypeRow>& fileTypeTable()
{
    static const QList<FileTypeRow> rows{
        {"zip", "A", "zip", "ZIP archive", {QStringLiteral("application/zip")}},
        {"7z", "A", "7z", "7-Zip archive", {QStringLiteral("application/x-7z-compressed")}},
        {"rar", "A", "rar", "RAR archive", {QStringLiteral("application/x-rar"), QStringLiteral("application/vnd.rar")}},
        {"tar", "A", "tar", "Tape archive", {QStringLiteral("application/x-tar")}},
        {"gz", "A", "gz,tgz", "Gzip compressed data", {QStringLiteral("application/gzip")}},
        {"bz2", "A", "bz2,tbz2", "Bzip2 compressed data", {QStringLiteral("application/x-bzip2")}},
        {"xz", "A", "xz,txz", "XZ compressed data", {QStringLiteral("application/x-xz")}},
        {"cab", "A", "cab", "Microsoft Cabinet archive", {QStringLiteral("application/vnd.ms-cab-compressed")}},
        {"iso", "A", "iso", "ISO 9660 disk image", {QStringLiteral("application/x-iso9660-image")}},
        {"pdf", "D", "pdf", "Adobe Portable Document Format", {QStringLiteral("application/pdf")}},
        {"doc", "D", "doc,dot", "Microsoft Word document", {QStringLiteral("application/msword")}},
        {"docx", "D", "docx", "Office Open XML document",
         {QStringLiteral("application/vnd.openxmlformats-officedocument.wordprocessingml.document")}},
        {"xls", "D", "xls,xlt", "Microsoft Excel spreadsheet", {QStringLiteral("application/vnd.ms-excel")}},
        {"xlsx", "D", "xlsx", "Office Open XML spreadsheet",
         {QStringLiteral("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet")}},
        {"ppt", "D", "ppt,pps", "Microsoft PowerPoint presentation", {QStringLiteral("application/vnd.ms-powerpoint")}},
        {"pptx", "D", "pptx", "Office Open XML presentation",
         {QStringLiteral("application/vnd.openxmlformats-officedocument.presentationml.presentation")}},
        {"rtf", "D", "rtf", "Rich Text Format document", {QStringLiteral("text/rtf")}},
        {"odt", "D", "odt", "OpenDocument text", {QStringLiteral("application/vnd.oasis.opendocument.text")}},
        {"ods", "D", "ods", "OpenDocument spreadsheet",
         {QStringLiteral("application/vnd.oasis.opendocument.spreadsheet")}},
        {"exe", "E", "exe,dll,sys", "Windows executable",
         {QStringLiteral("application/x-dosexec"), QStringLiteral("application/vnd.microsoft.portable-executable")}},
        {"elf", "E", "so,o", "ELF executable",
         {QStringLiteral("application/x-executable"), QStringLiteral("application/x-sharedlib"),
          QStringLiteral("application/x-pie-executable"), QStringLiteral("application/x-object")}},
        {"png", "I", "png", "PNG image", {QStringLiteral("image/png")}},
        {"jpg", "I", "jpg,jpeg", "JPEG image", {QStringLiteral("image/jpeg")}},
        {"gif", "I", "gif", "GIF image", {QStringLiteral("image/gif")}},
        {"bmp", "I", "bmp", "Bitmap image", {QStringLiteral("image/bmp"), QStringLiteral("image/x-ms-bmp")}},
        {"tiff", "I", "tif,tiff", "TIFF image", {QStringLiteral("image/tiff")}},
        {"mp3", "M", "mp3", "MP3 audio", {QStringLiteral("audio/mpeg")}},
        {"mp4", "M", "mp4", "MPEG-4 video", {QStringLiteral("video/mp4")}},
        {"txt", "T", "txt", "Plain text", {QStringLiteral("text/plain")}},
        {"html", "T", "html,htm", "HTML document", {QStringLiteral("text/html")}},
        {"xml", "T", "xml", "XML document", {QStringLiteral("text/xml")}},
        {"json", "T", "json", "JSON document", {QStringLiteral("application/json")}},
        {"csv", "T", "csv", "Comma-separated values", {QStringLiteral("text/csv")}},
        {"sh", "T", "sh", "Shell script", {QStringLiteral("text/x-shellscript")}},
    };
    return rows;
}

QStringList archiveTypeIds()
{
    QStringList ids;
    for (const FileTypeRow& row : fileTypeTable()) {
        if (qstrcmp(row.group, "A") == 0)
            ids << QString::fromLatin1(row.id);
    }
    return ids;
}

QString FileTypeEngine::engineId()
{
    return QStringLiteral("filetype_1_linux");
}

QVariantMap FileTypeEngine::groupDocument()
{
    QVariantMap document;
    for (const GroupRow& group : groups()) {
        QVariantList types;
        for (const FileTypeRow& row : fileTypeTable()) {
            if (qstrcmp(row.group, group.id) != 0)
                continue;
            types << QVariantMap{{QStringLiteral("id"), QString::fromLatin1(row.id)},
                                 {QStringLiteral("description"), QString::fromLatin1(row.description)},
                                 {QStringLiteral("extensions"), QString::fromLatin1(row.extensions)}};
        }
        document.insert(QString::fromLatin1(group.id),
                        QVariantMap{{QStringLiteral("description"), QString::fromLatin1(group.description)},
                                    {QStringLiteral("types"), types}});
    }
    return document;
}

QVariantMap FileTypeEngine::statusMap()
{
    const int version = magic_version();
    const QString versionText = QStringLiteral("%1.%2").arg(version / 100).arg(version % 100);
    // The database libmagic loads by default; its age is the definitions' age.
    const char* database = magic_getpath(nullptr, 0);
    const QFileInfo databaseInfo(database ? QString::fromLocal8Bit(database) : QString());
    const quint64 definitionTime =
        databaseInfo.exists() ? quint64(databaseInfo.lastModified().toMSecsSinceEpoch()) : 0;
    const QByteArray features = QJsonDocument(QJsonObject::fromVariantMap(groupDocument())).toJson(QJsonDocument::Compact);
    return {
        {status::engineType(), 2},
        {status::engineName(), QStringLiteral("File type")},
        {status::engineVersion(), versionText},
        {status::databaseVersion(), versionText},
        {status::definitionTime(), definitionTime},
        {status::engineFeatures(), QString::fromUtf8(features)},
        {status::engineInterfaceVersion(), engineInterfaceVersion},
        {status::active(), true},
    };
}

QVariantMap FileTypeEngine::resultFor(const QString& mimeType, const QString& magicDescription)
{
    for (const FileTypeRow& row : fileTypeTable()) {
        if (!row.mimeTypes.contains(mimeType))
            continue;
        const QString group = QString::fromLatin1(row.group);
        const QString id = QString::fromLatin1(row.id);
        // The row's first MIME type, whichever of its types libmagic named:
        // the type filters of the rules match this text.
        return {
            {key::type(), row.mimeTypes.first()},
            {key::description(), magicDescription},
            {key::typeId(), id},
            {key::groupId(), group},
            {key::groupIds(), QStringList{group}},
            {key::extensions(), QString::fromLatin1(row.extensions)},
            {key::encrypted(), false},
            {key::typeIds(), QStringList{id}},
        };
    }
    return {
        {key::type(), notAvailable},
        {key::description(), notAvailable},
        {key::typeId(), notAvailable},
        {key::groupId(), notAvailable},
        {key::groupIds(), QStringList()},
        {key::extensions(), QString()},
        {key::encrypted(), false},
        {key::typeIds(), QStringList()},
    };
}

QString FileTypeEngine::detect(int fd)
{
    MagicHandle& handle = threadHandle();
    if (!handle.loaded)
        throw StoreError{QStringLiteral("Could not load the file-type database: %1").arg(magicError(handle.cookie))};
    return detectWith(handle.cookie, handle.narrowed, fd);
}

QString detectWith(magic_t cookie, magic_t narrowed, int fd)
{
    // libmagic's database entries cost the most, on text above all; its own
    // tests (encodings, JSON, CSV, tar, ...) little. Where the entries add
    // nothing to a file's description they add no MIME type either, so the
    // MIME type is then the one without them. Either way gives the answer
    // two full passes give; which is cheaper the file's first bytes tell.
    QString mimeType;
    QString description;
    if (::lseek(fd, 0, SEEK_SET) != 0)
        throw StoreError{QStringLiteral("Could not detect the file type: %1").arg(magicError(cookie))};
    std::optional<unsigned char> first;
    if (mayBeText(fd, first) && defaultEntriesDescribeTheirTypes()) {
        const std::optional<ByteSet> held = asciiTextBytes(cookie, fd);
        const std::shared_ptr<TextHandle> text = held ? textHandleFor(*held) : nullptr;
        magic_t shown = text ? text->cookie : cookie;
        description = describe(shown, fd, MAGIC_NONE);
        const bool entriesSilent = description == describe(shown, fd, MAGIC_NO_CHECK_SOFT);
        mimeType = describe(shown, fd, entriesSilent ? MAGIC_MIME_TYPE | MAGIC_NO_CHECK_SOFT : MAGIC_MIME_TYPE);
        if (!isKnown(mimeType))
            description.clear();
    } else {
        // Most binary files are of no known type and need no description;
        // the few entries that may name one settle that where they name none.
        const std::optional<QString> narrowedType = narrowed ? narrowedMimeType(narrowed, fd) : std::nullopt;
        if (narrowedType && !isKnown(*narrowedType)) {
            mimeType = *narrowedType;
        } else {
            const magic_t shown = first ? firstByteHandle(fd, *first) : nullptr;
            mimeType = describe(shown ? shown : cookie, fd, MAGIC_MIME_TYPE);
            if (isKnown(mimeType))
                description = describe(shown ? shown : cookie, fd, MAGIC_NONE);
        }
    }
    return answerText(mimeType, description);
}

} // namespace tesk::ekm

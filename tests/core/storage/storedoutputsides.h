/*
 * Gives the typed suites one set of names for two stores whose classes, log ids, texts and call
 * signatures differ. A suite takes a side as its type parameter and uses its types, constants and
 * static helpers, which adapt the arguments and drop results the stores do not share. Both structs
 * must offer the names a typed test uses, because the test is compiled for each of them. The rest
 * names the suites and makes file ids.
 */
#pragma once

#include "core/config/coreconfigkeys.h"
#include "core/storage/dlpstorage.h"
#include "core/storage/sanitizedstorage.h"

#include <gtest/gtest.h>

#include <string>

// The two output stores side by side for typed suites: their types, the ids
// and texts of the lines they share, and their differing calls behind one
// name. Instance 300 is the one the suites register.
namespace storedoutputsides {

// Rows that tests insert by hand carry this id too, since the look-ups ask for it along with the
// request.
constexpr qint16 Own = 300;

struct SanitizedSide
{
    using Private = tesk::core::SanitizedStoragePrivate;
    using Store = tesk::core::SanitizedStorage;
    using Record = tesk::core::SanitizedFile;

    static constexpr const char* schema = "sanitized";
    static constexpr const char* suiteName = "SanitizedIT";
    static constexpr const char* subfolder = "sanitized";
    static QString configPath() { return tesk::core::SANITIZE_CONFIG_PATH; }
    // A suite sends a change under this path to show that the store ignores what is meant for the
    // other one.
    static QString otherConfigPath() { return tesk::core::DLP_CONFIG_PATH; }
    // The value holds a slash; the folder test writes the part after it as the key in its ini
    // file.
    static QString folderKey() { return tesk::core::corekeys::KEY_SANITIZE_PATH; }

    // The database part's lines.
    static constexpr quint64 InsertFailed = 4215;
    static constexpr quint64 AlreadyStored = 2568;
    static constexpr const char* alreadyStoredSignature = "signature";
    static constexpr quint64 ReAdding = 3864;
    static constexpr quint64 ExistFailed = 4216;
    static constexpr quint64 CleanupFailed = 1258;
    static constexpr quint64 Sweep = 2532;
    static constexpr const char* sweepText = "Unregistered file found in sanitized storage, removing it";

    // The store's lines and texts.
    static constexpr quint64 AddFailed = 1266;
    static constexpr quint64 WriterRefused = 3868;
    static constexpr quint64 AddToFileFailed = 1270;
    static constexpr quint64 FinalizeFailed = 1272;
    static constexpr quint64 Finalized = 1273;
    static constexpr quint64 FinalizeDbFailed = 1295;
    static constexpr quint64 NotFound = 1267;
    static constexpr quint64 Switched = 1268;
    static constexpr const char* oldRequestName = "oldDataId";
    static constexpr quint64 OpenFailed = 1269;
    static constexpr quint64 RemoveRecordFailed = 3871;
    static constexpr const char* registerFailed = "Error occurred registering file into sanitized storage: ";
    static constexpr const char* noFileInProgress = "No such file with the given id in sanitized storage";
    static constexpr const char* addDataFailed = "Error adding data to sanitized file";

    static Record record(qint64 request, const QString& signature)
    {
        Record record;
        // The two record types differ in the sign of the request id, so the shared qint64 is cast
        // here and passed as it is in DlpSide.
        record.requestId = quint64(request);
        record.signature = signature;
        record.fileName = QStringLiteral("out-%1.pdf").arg(request);
        record.convertedTo = QStringLiteral("pdf");
        return record;
    }
    static void setDir(Private& d, const QString& path) { d.setSanitizeDir(path); }
    // The request's record as stored, whether its file is there or not.
    static Record read(Private& d, qint64 request)
    {
        Record record;
        QString error;
        // The result is dropped because it is false for a record whose file is missing, and
        // callers want that record too.
        d.getFileByRequestId(quint64(request), Own, &record, error);
        return record;
    }
    static bool exists(Private& d, const QString& signature)
    {
        QString error;
        return d.isFileExisted(signature, error);
    }
    // Reports no result, since the stores disagree on it: without a record this one returns true
    // and the DLP one false.
    static void remove(Private& d, qint64 request)
    {
        QString error;
        d.removeFileByRequestId(quint64(request), error);
    }
    // Asks the store itself, while read() asks its database part.
    static Record lookUp(Store& store, qint64 request, bool* found) { return store.getSanitizedFile(quint64(request), Own, found); }
};

struct DlpSide
{
    using Private = tesk::core::DLPStoragePrivate;
    using Store = tesk::core::DLPStorage;
    using Record = tesk::core::WatermarkedFile;

    static constexpr const char* schema = "dlp";
    static constexpr const char* suiteName = "DlpIT";
    static constexpr const char* subfolder = "dlp";
    static QString configPath() { return tesk::core::DLP_CONFIG_PATH; }
    static QString otherConfigPath() { return tesk::core::SANITIZE_CONFIG_PATH; }
    static QString folderKey() { return tesk::core::corekeys::KEY_DLP_PATH; }

    // The same names as in SanitizedSide with this store's ids. The tests pick captured log lines
    // by them, so a changed id in the store has to be changed here as well.
    static constexpr quint64 InsertFailed = 3553;
    static constexpr quint64 AlreadyStored = 4087;
    static constexpr const char* alreadyStoredSignature = "fileId";
    static constexpr quint64 ReAdding = 4086;
    static constexpr quint64 ExistFailed = 4201;
    static constexpr quint64 CleanupFailed = 3567;
    static constexpr quint64 Sweep = 3677;
    static constexpr const char* sweepText = "Unregistered file found in watermark storage, removing it";

    static constexpr quint64 AddFailed = 3580;
    static constexpr quint64 WriterRefused = 4080;
    static constexpr quint64 AddToFileFailed = 3537;
    static constexpr quint64 FinalizeFailed = 3539;
    static constexpr quint64 Finalized = 3540;
    static constexpr quint64 FinalizeDbFailed = 3541;
    static constexpr quint64 NotFound = 3534;
    static constexpr quint64 Switched = 3535;
    static constexpr const char* oldRequestName = "oldRequestId";
    static constexpr quint64 OpenFailed = 3536;
    static constexpr quint64 RemoveRecordFailed = 4082;
    static constexpr const char* registerFailed = "Error occurred registering file into dlp storage: ";
    static constexpr const char* noFileInProgress = "No such file with the given id in dlp storage";
    static constexpr const char* addDataFailed = "Error adding data to dlp file";

    static Record record(qint64 request, const QString& signature)
    {
        Record record;
        record.requestId = request;
        record.signature = signature;
        record.fileName = QStringLiteral("out-%1.pdf").arg(request);
        return record;
    }
    static void setDir(Private& d, const QString& path) { d.setDLPDir(path); }
    static Record read(Private& d, qint64 request)
    {
        Record record;
        QString error;
        // The null pointer stands where the look-up reports whether the file is there; the tests
        // of that flag call the part directly.
        d.getFileByRequestId(request, Own, nullptr, &record, error);
        return record;
    }
    // This check has no error argument, so a failed query looks like an unknown signature to the
    // caller and shows only in the log.
    static bool exists(Private& d, const QString& signature) { return d.isFileExisted(signature); }
    static void remove(Private& d, qint64 request)
    {
        QString error;
        d.removeFileByRequestId(request, error);
    }
    static Record lookUp(Store& store, qint64 request, bool* found) { return store.getWatermarkedFile(request, Own, found); }
};

using Sides = testing::Types<SanitizedSide, DlpSide>;

// Names the typed cases after their store; the names end in "IT", which
// labels a suite as an integration suite.
struct SideName
{
    // GoogleTest passes the index of the type, which is not needed. For SanitizedSide the database
    // suite is then called StoredOutputPrivateIT/SanitizedIT.
    template<typename Side>
    static std::string GetName(int)
    {
        return Side::suiteName;
    }
};

// 64 digits, as the stores name their files.
inline QString outputId(int n)
{
    // Decimal and padded on the left with zeros: outputId(7) is 63 zeros and a 7. Different
    // numbers give different ids, so a test keeps its outputs apart by the numbers it picks.
    return QStringLiteral("%1").arg(n, 64, 10, QLatin1Char('0'));
}

} // namespace storedoutputsides

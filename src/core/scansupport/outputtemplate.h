#pragma once

#include <QtCore/QFileInfo>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

class QRegularExpression;
class QRegularExpressionMatch;

namespace tesk::core {

// Expands administrator-written templates whose placeholders
// "${name}" or "${name|argument}" stand for facts of one processed file:
// dataid, original.basename, original.extension, converted.extension,
// datetime, filetime, user and client_ip. FileNameGenerator and
// TextBodyGenerator differ only in the forms of filetime and in the values
// form of TextBodyGenerator. Expansion is one pass: text a replacement
// inserted is never expanded again, so a file or user name that holds a
// placeholder stays literal. The results are text, not yet safe file names.
//
// Built for one request, used and destroyed by the thread of one block run:
// client_ip changes the stored source, so nothing here is const or shared.
// Nothing is thrown or logged.
class OutputTemplate
{
public:
    OutputTemplate(const OutputTemplate&) = delete;
    OutputTemplate& operator=(const OutputTemplate&) = delete;

    // Replaces every placeholder of a registered name (exact letter case);
    // others stay as written. Identical placeholders get one value.
    QString translateTemplate(QString text);

    // The values of the placeholders, by argument.
    // The data id; the argument is ignored.
    QString parseDataId(const QString& argument);
    // Up to the first dot ("" or "short"), up to the last dot ("long"),
    // else "invalid".
    QString parseOriginalBasename(const QString& argument);
    // After the last dot ("" or "short"), after the first dot ("long"), else
    // "invalid".
    QString parseOriginalSuffix(const QString& argument);
    // The part after the last dot of the converted file name; the converted
    // type when that name is empty or has no dot.
    QString parseConvertedSuffix(const QString& argument);
    // Now: milliseconds since the epoch ("epoch"), local time as
    // "yyyy_MM_dd-hh_mm" (""), or in the argument as a date-time format.
    QString parseDateTime(const QString& argument);
    // The file time: milliseconds ("epoch"), UTC in the long form ("full"),
    // else local time in the short form.
    QString parseFileTime(const QString& argument);
    // The user; the argument is ignored.
    QString parseUserID(const QString& argument);
    // The source; "::1" becomes and stays "127.0.0.1".
    QString parseSource(const QString& argument);

protected:
    using Function = QString (OutputTemplate::*)(const QString&);

    OutputTemplate(const QString& dataId, const QString& originalFileName, const QString& convertedType,
                   const QString& convertedFileName, unsigned long long fileTime, const QString& user,
                   const QString& source, const QString& shortFileTimeFormat, const QString& fullFileTimeFormat);
    ~OutputTemplate();

    // The function of a placeholder name, null for a name not registered.
    static Function function(const QString& name);
    // The text with each match of the pattern replaced by value(match),
    // asked once per distinct match text; value returns the match itself
    // to leave it in place.
    template<typename Value>
    static QString replaceEach(const QString& text, const QRegularExpression& pattern, Value&& value);

private:
    QString m_dataId;
    QFileInfo m_originalFile;
    QString m_convertedType;
    QString m_convertedFileName;
    unsigned long long m_fileTime;
    QString m_user;
    QString m_source;
    QString m_shortFileTimeFormat;
    QString m_fullFileTimeFormat;
};

// Names of output files: filetime as "MM-dd-yyyy", or in UTC as
// "MM-dd-yyyy hh-mm-ss A t" with "full", neither holding "/" nor ":".
class FileNameGenerator : public OutputTemplate
{
public:
    FileNameGenerator(const QString& dataId, const QString& originalFileName, const QString& convertedType,
                      const QString& convertedFileName, unsigned long long fileTime, const QString& user,
                      const QString& source);
    ~FileNameGenerator();
};

// Texts such as watermarks: filetime as "MM/dd/yyyy", or in UTC as
// "MM-dd-yyyy hh:mm:ss A t" with "full".
class TextBodyGenerator : public OutputTemplate
{
public:
    TextBodyGenerator(const QString& dataId, const QString& originalFileName, const QString& convertedType,
                      const QString& convertedFileName, unsigned long long fileTime, const QString& user,
                      const QString& source);
    ~TextBodyGenerator();

    using OutputTemplate::translateTemplate;
    // Expands each "${T}" of the template: by the value of the flat key T
    // when values hold a valid one (its text form; a list or map gives ""),
    // else by the registered name before the first "|" of T with the text
    // up to the second "|" as argument; otherwise it stays.
    QString translateTemplate(QString text, const QVariantMap& values);
};

} // namespace tesk::core

#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>

namespace reporttest {

// A library folder of the test's own whose "wkhtmltopdf" is a link to the
// test converter (tests/core/report/fakeconverter.cpp); setMode() says what
// the next run does, and the readers return what the last run was given.
class FakeConverter
{
public:
    FakeConverter()
    {
        if (m_folder.isValid())
            m_linked = QFile::link(QStringLiteral(QUILLON_FAKE_CONVERTER), converterPath());
    }

    bool isValid() const { return m_linked; }
    QString libraryPath() const { return m_folder.path(); }
    QString converterPath() const { return m_folder.filePath(QStringLiteral("wkhtmltopdf")); }

    // One mode line (see fakeconverter.cpp), e.g. "pdf 1048576" or "hang".
    bool setMode(const QByteArray& mode) const { return writeText(QStringLiteral(".mode"), mode + '\n'); }
    // The real converter behind the copy of the page.
    bool runReal(const QString& program) const { return setMode("exec " + program.toLocal8Bit()); }

    QStringList arguments() const { return lines(QStringLiteral(".args")); }
    QStringList environment() const { return lines(QStringLiteral(".env")); }
    // The page of the last run, decoded as UTF-8.
    QString html() const { return QString::fromUtf8(read(QStringLiteral(".html"))); }
    // The child a hanging run started; 0 before one ran.
    qint64 childPid() const { return read(QStringLiteral(".child")).trimmed().toLongLong(); }
    // Whether a run reached the converter since the last forget().
    bool ran() const { return QFile::exists(converterPath() + QStringLiteral(".args")); }
    void forget() const
    {
        for (const char* suffix : {".args", ".env", ".html", ".child"})
            QFile::remove(converterPath() + QLatin1String(suffix));
    }

private:
    bool writeText(const QString& suffix, const QByteArray& text) const
    {
        QFile file(converterPath() + suffix);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
    }
    QByteArray read(const QString& suffix) const
    {
        QFile file(converterPath() + suffix);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    QStringList lines(const QString& suffix) const
    {
        QStringList result = QString::fromLocal8Bit(read(suffix)).split(QLatin1Char('\n'));
        if (!result.isEmpty() && result.last().isEmpty())
            result.removeLast();
        return result;
    }

    QTemporaryDir m_folder;
    bool m_linked = false;
};

} // namespace reporttest

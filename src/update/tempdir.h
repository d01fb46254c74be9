#pragma once

#include <QtCore/QDir>
#include <QtCore/QString>

namespace tesk::update {

// A folder made from a name template and removed again with everything in
// it, unless the caller takes it over with setAutoRemove(false). Every
// "_XXXXXX" of the template becomes "_" and six random characters of
// [0-9A-Za-z]; a template without it names the folder itself. Only one
// level is created (the parent must exist), owner-only (0700, whatever the
// umask), and a folder that exists already counts as failure, so a
// TempDir never removes a folder it did not create. One thread at a time.
class TempDir
{
public:
    explicit TempDir(const QString& pathTemplate);
    virtual ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The folder's path when it was created, else the empty text.
    QString path() const;
    bool isValid() const;
    void setAutoRemove(bool autoRemove);

private:
    QDir dir;
    bool autoRemove = true;
    bool valid = false;
};

} // namespace tesk::update

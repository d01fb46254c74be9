#pragma once

#include "update/updatecommon.h"

#include <QtCore/QThread>

namespace tesk::update {

class UpdatePackage;

// Checks a package folder against its descriptor on a thread of its own and
// writes the result into the package's state record: an archive-method
// package by its archive (whole size and hash, then every entry), whatever
// state it is handed; a file-method package by its files, each kept under its
// hash; no readable descriptor gives download_failed.
//
// Threads: built and deleted on the update pool's thread, started once; the
// package (not owned) and the state record are read and written only by
// run() until the thread has finished.
// Failures: the checks log their own findings (UpdatePackage); none throws.
class PackageValidator : public QThread
{
public:
    // isStateOwned: whether the pool frees the record when the validation
    // is over; kept for the pool.
    PackageValidator(UpdatePackage* package, PackageState* state, bool isStateOwned);
    ~PackageValidator() override;
    PackageValidator(const PackageValidator&) = delete;
    PackageValidator& operator=(const PackageValidator&) = delete;

    UpdatePackage* getPackage() const;
    PackageState* getState() const;
    bool getIsStateOwned() const;

protected:
    void run() override;

private:
    PackageState _validateBasedOnUpdateMethod() const;

    UpdatePackage* package;
    PackageState* state;
    bool isStateOwned;
};

} // namespace tesk::update

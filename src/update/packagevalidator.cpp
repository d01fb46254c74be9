#include "update/packagevalidator.h"

#include "update/packagedescriptor.h"
#include "update/updatepackage.h"

namespace tesk::update {

PackageValidator::PackageValidator(UpdatePackage* package, PackageState* state, bool isStateOwned)
    : package(package)
    , state(state)
    , isStateOwned(isStateOwned)
{
}

PackageValidator::~PackageValidator()
{
    wait();
}

UpdatePackage* PackageValidator::getPackage() const
{
    return package;
}

PackageState* PackageValidator::getState() const
{
    return state;
}

bool PackageValidator::getIsStateOwned() const
{
    return isStateOwned;
}

void PackageValidator::run()
{
    *state = _validateBasedOnUpdateMethod();
}

PackageState PackageValidator::_validateBasedOnUpdateMethod() const
{
    const PackageDescriptor* descriptor = package->getDescriptor();
    if (!descriptor)
        return PackageState::download_failed;
    switch (descriptor->updateMethod) {
    case UpdateMethod::Archive:
        // Also for a package announced as downloaded: nothing else compares
        // a downloaded archive with its signed descriptor before it is
        // installed.
        return package->validateArchive(UpdatePackage::Download, QString());
    case UpdateMethod::File:
        return package->validateContent([](const FileInfo& file) { return file.hash; }, true, true, true);
    }
    return *state;
}

} // namespace tesk::update

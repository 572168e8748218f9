// The drives of a run: folders, disk images, DOSBox configurations, Wine prefixes.
#include "platform/host/drives.h"

#include <sys/stat.h>

#include <cstdlib>
#include <iostream>

#include "platform/host/dosboxconf.h"
#include "platform/host/progress.h"
#include "platform/host/wineprefix.h"

namespace host {

// Turns the drives named for a run into a map of letters to host folders. MapDrives gathers
// sources by letter, opens those that are regular files as FAT images and puts their cache folders
// into the configuration. The list returned here is the state shared by the functions below:
// MapDrives fills it, WriteImagesOf hands entries of it to the commit and stores them back, and
// ReleaseMappedImages empties it. Later calls know an image only by its cache folder, so they look
// it up by that path.
std::vector<ImageDrive>& MappedImages() {
    static std::vector<ImageDrive> images;
    return images;
}

namespace {

// The configuration names a drive folder by its real path; an image's cache by the path
// beside the image.
std::string RealFolder(const std::string& folder) {
    // realpath allocates the string and returns null for a path it cannot resolve; the path is
    // then kept as given. Freeing null is harmless.
    char* real = realpath(folder.c_str(), nullptr);
    std::string path = real != nullptr ? real : folder;
    std::free(real);
    return path;
}

}  // namespace

bool IsWritableImageCache(const std::string& folder) {
    for (const ImageDrive& drive : MappedImages())
        if (drive.root == folder || RealFolder(drive.root) == folder) return !drive.readOnly;
    // A folder that belongs to no mapped image, such as a plain host folder, also gives false.
    return false;
}

RunOutcome WriteImagesOf(const std::set<std::string>& folders, bool resumed) {
    std::vector<ImageDrive>& mapped = MappedImages();
    std::set<std::string> images;
    // First the image files touched, then every mapped drive of those files: with disk.img@1 and
    // disk.img@2 mapped and only the first one's folder given, both are written.
    for (const ImageDrive& drive : mapped)
        if (folders.count(drive.root) != 0 || folders.count(RealFolder(drive.root)) != 0)
            images.insert(drive.image);
    // The partitions of one image are written together: their manifests share its stamp.
    std::vector<size_t> chosen;
    std::vector<ImageDrive> drives;
    for (size_t i = 0; i < mapped.size(); ++i) {
        if (images.count(mapped[i].image) == 0) continue;
        chosen.push_back(i);
        drives.push_back(mapped[i]);
    }
    if (drives.empty()) return {};
    RunOutcome outcome = resumed ? SettleImageDrives(drives) : CommitImageDrives(drives);
    // The call worked on copies, so they go back to their old places in the list, after a failure
    // too.
    for (size_t k = 0; k < chosen.size(); ++k) mapped[chosen[k]] = drives[k];
    // A message with status 0 is a warning: it is shown here and cleared, so that the caller gets
    // a plain success.
    if (outcome.status == 0 && !outcome.message.empty()) {
        std::cerr << "trksetup: " << outcome.message << std::endl;
        outcome.message.clear();
    }
    return outcome;
}

void ReleaseMappedImages() {
    CloseImageDrives();
    MappedImages().clear();
}

RunOutcome MapDrives(const DriveOptions& options, const std::set<char>& onlyRead,
                     HostConfig& config, std::vector<std::string>& warnings) {
    ReleaseMappedImages();
    DriveSources sources, found;
    std::string why;
    if (options.winePrefix) {
        why = ReadWinePrefix(*options.winePrefix, found, warnings);
        if (!why.empty()) return {kImageBadStatus, why};
        sources = found;
    }
    if (options.dosbox) {
        why = ReadDosboxConfig(*options.dosbox, found, warnings);
        // A configuration read whole whose every mount was passed over or left out: the
        // drives given with --drive still make a run.
        if (!why.empty() && found.empty() && why.ends_with(kNoDrives) && !config.drives.empty())
            warnings.push_back(why + "; the drives given with --drive are used");
        else if (!why.empty())
            return {kImageBadStatus, why};
        for (const auto& [letter, source] : found) sources[letter] = source;
    }
    std::set<char> given;
    for (const auto& [letter, path] : config.drives) {
        // Letters from --drive are remembered in `given`: the two cases below that pass a drive
        // over with a warning do not apply to them.
        sources[letter] = {path.string(), false, false};
        given.insert(letter);
    }
    // Emptied because the loop puts back only the drives it accepts; one passed over must leave no
    // entry.
    config.drives.clear();
    for (const auto& [letter, source] : sources) {
        const std::string drive = std::string(1, letter) + ":";
        std::string file;
        int partition = 0;
        SplitImageSpec(source.path, file, partition);
        struct stat st {};
        const bool exists = stat(file.c_str(), &st) == 0;
        // Only a regular file is taken for an image. Anything else that exists goes on as a
        // folder.
        if (exists && S_ISREG(st.st_mode)) {
            ImageDrive image;
            NameImageDrive(file, drive);
            RunOutcome opened = OpenImageDrive(source.path, onlyRead.count(letter) != 0, image);
            if (opened.status == kImageBadStatus && source.cdrom && given.count(letter) == 0) {
                warnings.push_back("drive " + drive + " (" + source.path +
                                   ") is no FAT image; a CD image is not read: passed over");
                continue;
            }
            // Ends the run's mapping at the first bad image; images opened for earlier letters
            // stay in the list until ReleaseMappedImages.
            if (opened.status != 0) {
                opened.message = "drive " + drive + " " + opened.message;
                return opened;
            }
            config.drives[letter] = image.root;
            if (source.readOnly || image.readOnly) config.readOnlyDrives.insert(letter);
            MappedImages().push_back(image);
            continue;
        }
        if (!exists && given.count(letter) == 0) {
            warnings.push_back("drive " + drive + " (" + source.path +
                               ") does not exist: passed over, as DOSBox passes it over");
            continue;
        }
        // A folder; one that does not exist is refused by the configuration.
        config.drives[letter] = source.path;
        if (source.readOnly) config.readOnlyDrives.insert(letter);
    }
    return {};
}

}  // namespace host

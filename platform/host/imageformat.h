// Disk images in the formats emulators write that are not raw: qcow2, dynamic VHD, VDI
// and VMDK, read and written through qemu-img and qemu-io (Debian qemu-utils). The drive
// works on a raw working copy of the image's disk, `raw` in the image's folder of host
// data (beside it `raw.stamp`, the stamps of the image and the copy it matches); a commit
// writes what changed between that copy and the changed one into a copy of the image
// (its format, options and backing file kept), checks it with `qemu-img check`, compares
// it with the changed raw copy, and the copy replaces the image by a rename.
//
// Everything in an image is someone else's input: its format is told by its own magic
// bytes, confirmed by `qemu-img info -f FORMAT`, and forced on every later call (a raw
// image never reaches qemu-img, so it is never probed as anything else). Every file is
// handed over as /proc/self/fd/N of a descriptor this process opened, with the chain of
// backing files spelled out (json: names the program makes), so that no name read from
// an image is followed by qemu. A backing file must lie in the image's folder (or below
// it, reached without following a link or ".."); it is only read, never written.
#pragma once

#include <string>

#include "platform/host/imagedrive.h"

namespace host {

// The qemu format the bytes of the image open as `fd` show: "qcow2", "vpc", "vdi",
// "vmdk"; empty for none of them (a raw image, or no image). A format this program does
// not write (a differencing VHD, a VMDK whose data lie in files it names) sets `refusal`.
std::string SniffImageFormat(int fd, std::string& refusal);

// Learns the image of format `format` (open as `fd`, in the folder open as `folderFd`)
// through qemu-img: its backing chain, opened and locked; refuses (kImageBadStatus) an
// encrypted or compressed image, one whose data lie in another file, a backing file that
// is missing or outside the image's folder, a damaged image. `image` names it in messages.
RunOutcome LearnImageFormat(const std::string& image, const std::string& format, int fd,
                            int folderFd);

// Makes the raw working copy in the folder beside the image (`base`, open as `baseFd`)
// unless the one there matches the image. Under the folder's refresh lock.
RunOutcome MakeRawCopy(const std::string& image, int fd, const std::string& base, int baseFd);

// The raw working copy of a learned image, or -1 for a raw image.
int RawCopyFd(const std::string& image);

// The stamp of the image open as `fd`: its own, its time mixed with the stamps of its
// backing files (a changed backing file changes what the disk holds).
bool FormattedStamp(const std::string& image, int fd, ImageStamp& stamp);

// Writes what differs between the raw working copy and `changedRaw` into a copy of the
// image (open as `fd`) made as `name` in the folder beside it, checks it and reads it back.
// The copy's descriptor in `out`. kCommitFailedStatus when it cannot.
RunOutcome WriteFormattedCopy(const std::string& image, int fd, const std::string& base,
                              int baseFd, int changedRaw, const std::string& name, int& out);

// After the copy replaced the image (open now as `fd`): the changed raw copy, `rawName` in
// the folder beside the image, open as `rawFd` (taken over), becomes the working copy.
bool AdoptRawCopy(const std::string& image, int fd, const std::string& base, int baseFd,
                  const std::string& rawName, int rawFd);

// Forgets every learned image (closes the descriptors of raw copies and backing files).
void CloseImageFormats();

}  // namespace host

/*
 * Reads an archive's entry list once, in the constructor. It opens the archive through the
 * library, copies each entry's path, folder and encryption flags, size and CRC into items_, and
 * closes the archive, so later calls only read the vector.
 */
#include "bit7z/bit_archive_reader.h"

#include "bit7z/bit_exception.h"
#include "bit7z/detail/archive.h"

namespace bit7z {

BitArchiveReader::BitArchiveReader(const Bit7zLibrary& lib, const std::wstring& in_archive, const BitInFormat& format,
                                   const std::wstring& password) {
  detail::PasswordSource source{password};
  base::ComPtr<IInArchive> archive = detail::OpenArchive(lib, format, in_archive, &source);
  UInt32 count = 0;
  const HRESULT hr = archive->GetNumberOfItems(&count);
  if (FAILED(hr)) detail::Throw("cannot count the entries of " + detail::ToUtf8(in_archive), hr);
  items_.reserve(count);
  for (UInt32 i = 0; i < count; ++i) {
    BitArchiveItemInfo item;
    item.index = i;
    item.path = detail::ItemString(archive.get(), i, kpidPath);
    item.isDir = detail::ItemBool(archive.get(), i, kpidIsDir);
    item.isEncrypted = detail::ItemBool(archive.get(), i, kpidEncrypted);
    // An entry with no reported size counts as 0. hasCrc is set only when the library reports a
    // CRC.
    item.size = detail::ItemNumber(archive.get(), i, kpidSize).value_or(0);
    if (auto crc = detail::ItemNumber(archive.get(), i, kpidCRC)) {
      item.hasCrc = true;
      item.crc = static_cast<uint32_t>(*crc);
    }
    items_.push_back(std::move(item));
  }
  archive->Close();
}

}  // namespace bit7z

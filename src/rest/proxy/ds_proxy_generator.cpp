#include "rest/proxy/ds_proxy_generator.h"

#include "rest/proxy/js_rest_proxy_writer.h"

#include <platform/ascii_case.h>
#include <platform/code_page.h>
#include <platform/errors.h>
#include <platform/temporary_file.h>
#include <web/ascii_text.h>
#include <web/mask_match.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <system_error>

namespace ostrel::rest {
namespace {

std::vector<std::u16string> SplitMasks(std::u16string_view list) {
    std::vector<std::u16string> masks;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find_first_of(u",;", start);
        if (end == std::u16string_view::npos)
            end = list.size();
        const std::u16string_view part = web::TrimBlanks(list.substr(start, end - start));
        if (!part.empty())
            masks.emplace_back(part);
        start = end + 1;
    }
    return masks;
}

bool AnyMatches(const std::vector<std::u16string> &masks, std::u16string_view name) {
    for (const auto &mask : masks)
        if (web::MatchesMask(name, mask))
            return true;
    return false;
}

std::string LocalTimeText() {
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    localtime_r(&now, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
    return buffer;
}

} // namespace

std::string TDSProxyGenerator::OutputFileName() const {
    std::filesystem::path name(TargetUnitName);
    if (!name.has_extension())
        name += std::string(TDSJavaScriptRESTProxyWriter::DefaultExtension);
    std::filesystem::path folder(TargetDirectory.empty() ? "." : TargetDirectory);
    return std::filesystem::absolute(folder / name).lexically_normal().string();
}

std::vector<TDSClassInfo> TDSProxyGenerator::SelectedClasses() const {
    if (!MetaDataProvider)
        throw platform::Exception(u"The proxy generator has no metadata provider");
    const auto excludeClasses = SplitMasks(ExcludeClasses.empty() ? u"DSMetadata" : ExcludeClasses);
    const auto excludeMethods = SplitMasks(ExcludeMethods.empty() ? u"AS_*" : ExcludeMethods);
    const auto includeClasses = SplitMasks(IncludeClasses);
    const auto includeMethods = SplitMasks(IncludeMethods);

    std::vector<TDSClassInfo> selected;
    for (auto &cls : MetaDataProvider->ReadClasses()) {
        if (AnyMatches(excludeClasses, cls.Name))
            continue;
        if (!includeClasses.empty() && !AnyMatches(includeClasses, cls.Name))
            continue;
        TDSClassInfo kept{cls.Name, {}};
        for (auto &method : cls.Methods) {
            const std::u16string qualified = cls.Name + u"." + method.Name;
            if (AnyMatches(excludeMethods, method.Name) || AnyMatches(excludeMethods, qualified))
                continue;
            if (!includeMethods.empty() && !AnyMatches(includeMethods, method.Name) &&
                !AnyMatches(includeMethods, qualified))
                continue;
            bool supported = true;
            for (const auto &p : method.Parameters)
                supported = supported && TDSJavaScriptRESTProxyWriter::SupportsType(p.TypeName);
            if (supported)
                kept.Methods.push_back(std::move(method));
        }
        if (!kept.Methods.empty())
            selected.push_back(std::move(kept));
    }
    return selected;
}

void TDSProxyGenerator::Write() const {
    if (!platform::AsciiSameText(Writer, TDSJavaScriptRESTProxyWriter::WriterName))
        throw platform::Exception(u"Unknown proxy writer \"" + Writer + u"\"");
    const std::string text = TDSJavaScriptRESTProxyWriter().Generate(SelectedClasses(), LocalTimeText());
    const std::string target = OutputFileName();
    const std::string folder = std::filesystem::path(target).parent_path().string();
    std::optional<platform::TTemporaryFile> file;
    try {
        file.emplace(platform::TTemporaryFile::CreateIn(folder.empty() ? "." : folder, 0644));
    } catch (const std::system_error &error) {
        throw platform::CannotCreateFile(target, platform::SystemErrorText(error.code().value()));
    }
    // The proxy is served to everyone, whatever the umask.
    ::fchmod(file->Descriptor(), 0644);
    if (!file->WriteAll(text.data(), text.size()))
        throw platform::EWriteError(u"Stream write error");
    // Flushed whatever uploads do: a proxy that a power cut left empty would
    // carry a time newer than the library's and never be written again.
    if (!file->PutInPlace(target, platform::TDurability::Flushed))
        throw platform::CannotCreateFile(target, platform::SystemErrorText(errno));
}

} // namespace ostrel::rest

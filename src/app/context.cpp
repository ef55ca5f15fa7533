/*
 * Assembles the application context from the generated build data: it parses the configuration,
 * builds the capability and asset tables, copies both icons into owned pixel buffers and fills in
 * the package details.
 */
#include "app/context.h"

#include "app/generated.h"

namespace corvelin::app {
namespace {

IconPixels pixels_of(generated::IconImage image)
{
    return IconPixels{image.width, image.height, std::string(image.rgba)};
}

} // namespace

AppContext build_context(AssetTableDescriptor descriptor)
{
    AppContext context;
    context.config = parse_config(generated::config_json());
    context.capability = CapabilityTable(generated::capability());
    context.assets = AssetTable(descriptor);
    context.window_icon = pixels_of(generated::window_icon());
    context.tray_icon = pixels_of(generated::tray_icon());
    std::string authors;
    // Authors are joined with colons, so ["A", "B"] becomes "A:B", and no authors give an empty
    // string.
    for (auto const& author : context.config.authors)
        authors += (authors.empty() ? "" : ":") + author;
    context.package =
        PackageInfo{context.config.product_name, context.config.version, authors, context.config.description};
    return context;
}

AppContext make_context(AssetTableDescriptor descriptor)
{
    return build_context(descriptor);
}

} // namespace corvelin::app

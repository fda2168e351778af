/*
 * Builds the error that asks the player for access: kind "nxm" selects the download-link text, any
 * other kind the API-key text.
 */
#include "provider/access_error.h"

namespace cv {

Error playerProviderAccessError(PlayerProviderAccess access) {
  std::string text =
      access.kind == "nxm"
          ? "Nexus needs one website-approved Download with Manager link for this exact file. The verified partial "
            "download is ready to resume."
          : "This Blueprint contains a Nexus-hosted player mod. Add your personal Nexus API key locally to authorize "
            "the original-provider download.";
  // The text is chosen before this move, which empties `access`.
  return Error::typed(std::move(access), std::move(text));
}

}  // namespace cv

#pragma once

// Failures of the platform layer. The client data-directory names raise nothing; the platform
// operations added to this folder declare their failure classes here.

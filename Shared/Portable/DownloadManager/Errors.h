#pragma once

// The download whitelist raises no failure of its own: loading lets out the file layer's FileIOError
// and the conversion's CharacterSetResult, and matching raises nothing.

// The readable text of anything a promise may reject with: a text from a
// command, an Error, or an ApiError-like record.
export function errorText(error) {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === "object") {
    if (typeof error.message === "string" && error.message !== "") return error.message;
    try {
      return JSON.stringify(error);
    } catch {
      return String(error);
    }
  }
  return String(error);
}

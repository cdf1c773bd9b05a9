// Host of the maker's account web site, as named in a few texts. A
// deployment value: change it here for another deployment.
export const ACCOUNT_HOST = "quarvelin.mn";
